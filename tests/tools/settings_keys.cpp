// The settings file's keys as the GPU library has them, one line each in
// the order Save writes them: "key<TAB>environment override<TAB>default",
// the override empty where a key has none and the default as Save writes it
// for a fresh record. tools/settings_table/generate.py reads it to write and
// check the README's settings table.
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "kw_settings.h"

int main() {
    const KwSettings::Record fresh;
    std::istringstream text(KwSettings::SettingsText(fresh));
    std::string line;
    // The file's first line is its comment.
    std::getline(text, line);
    for (const KwSettings::Key& key : KwSettings::Keys()) {
        const std::size_t length = std::strlen(key.name);
        if (!std::getline(text, line) || line.compare(0, length, key.name) != 0 || line.size() <= length ||
            line[length] != '=') {
            std::fprintf(stderr, "settings_keys: the file text does not follow the key list at %s\n", key.name);
            return 1;
        }
        std::printf("%s\t%s\t%s\n", key.name, key.environment ? key.environment : "", line.c_str() + length + 1);
    }
    return 0;
}
