// The rows of one group of the SDK name list (tools/import_names), which the
// libraries' entry tables must match.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "build_path.h"

// The {library, name} rows of the first group whose "# ---" heading holds
// `heading`, in the list's order. The list is named from the build folder.
inline std::vector<std::pair<std::string, std::string>> SdkNameRows(const std::string& names_file,
                                                                    const std::string& heading) {
    std::ifstream file(kwtest::build_path(names_file));
    std::vector<std::pair<std::string, std::string>> rows;
    bool in_group = false;
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("# ---", 0) == 0) {
            if (in_group) {
                break;
            }
            in_group = line.find(heading) != std::string::npos;
            continue;
        }
        if (!in_group || line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string library, name;
        fields >> library >> name;
        rows.emplace_back(library, name);
    }
    return rows;
}
