// Runs the programs under test, or a function in a forked child, and captures
// what they print.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kwtest {

struct Result {
    int status = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

struct RunOptions {
    std::vector<std::string> set_env;   // "NAME=value"
    std::vector<std::string> unset_env; // "NAME"
    std::string cwd;                    // empty: the test's own
};

// Runs argv[0] (a path) with the given arguments.
Result run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs fn in a forked child; its return value is the exit status unless it
// exits by itself. Standard output and error are captured.
Result run_in_child(const std::function<int()>& fn);

// The text's lines, without their newlines.
std::vector<std::string> lines_of(const std::string& text);
// True when one of the text's lines is exactly line.
bool has_line(const std::string& text, const std::string& line);

// Paths of the build's products.
std::string runtime_path();
std::string gpuprobe_path();
std::string mkboot_path();
std::string sample_dir(); // the sample game's boot files

// A fresh folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes bytes to name inside the folder and returns its path.
    std::string write(const std::string& name, const void* data, std::size_t size) const;
    std::string write(const std::string& name, const std::string& text) const {
        return write(name, text.data(), text.size());
    }

private:
    std::string path_;
};

} // namespace kwtest
