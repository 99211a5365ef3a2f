/*
 * Parses the manifest text into a Manifest, one line at a time. Each line loses its comment, is
 * split into words and goes to a LineParser, from which the branch for its directive takes
 * operands in order; words left over are an error. Addresses stay as written, a number or a symbol
 * name, since no ELF file is at hand here. Checks that need the whole text, such as a bind having
 * its import, wait until the last line is read. The words are views into the caller's text, so
 * what the Manifest keeps is copied into strings.
 */
#include "manifest.h"

#include "error.h"

#include <charconv>

namespace mkboot {
namespace {

// The import name is "NID#LIBRARY" in 128 bytes with its NUL.
constexpr std::size_t kMaxLibraryName = 127 - 12;

// A cursor over the words of one line, which puts the source name and line number in front of each
// message. It needs at least one word, the directive, and keeps a reference to source.
class LineParser {
public:
    LineParser(const std::string& source, std::size_t line, std::vector<std::string_view> words)
        : source_(source), line_(line), words_(std::move(words)) {}

    [[noreturn]] void fail(const std::string& message) const {
        throw Error(source_ + ":" + std::to_string(line_) + ": " + message);
    }

    std::string_view directive() const { return words_[0]; }
    bool more() const { return next_ < words_.size(); }

    std::string_view word(const char* what) {
        if (!more()) {
            fail(std::string(directive()) + ": missing " + what);
        }
        return words_[next_++];
    }

    std::uint64_t number(const char* what) {
        const std::string_view w = word(what);
        std::uint64_t value = 0;
        if (!parse_number(w, &value)) {
            fail(std::string(directive()) + ": " + what + " is not a number: " + std::string(w));
        }
        return value;
    }

    Address address(const char* what) {
        const std::string_view w = word(what);
        Address a;
        // The first character decides: "0x1000" is a number and "_start" a symbol, while "12ab" is
        // an error rather than a symbol name. w[0] exists because split_words() yields no empty
        // word.
        if (w[0] >= '0' && w[0] <= '9') {
            if (!parse_number(w, &a.number)) {
                fail(std::string(directive()) + ": " + what + " is not a number: " + std::string(w));
            }
        } else {
            a.symbol = std::string(w);
        }
        return a;
    }

    // Called after each directive's branch, so extra operands are reported instead of ignored.
    void done() const {
        if (more()) {
            fail(std::string(directive()) + ": unexpected '" + std::string(words_[next_]) + "'");
        }
    }

private:
    static bool parse_number(std::string_view w, std::uint64_t* value) {
        int base = 10;
        // std::from_chars does not take a 0x prefix, so it is removed here. A bare "0x" is too
        // short for this test and then fails as decimal at the 'x'. A leading zero does not mean
        // octal: "010" is ten.
        if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
            w.remove_prefix(2);
            base = 16;
        }
        const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), *value, base);
        // The end check refuses trailing characters, as in "12k"; ec reports values that do not
        // fit in 64 bits. A minus sign fails too, the type being unsigned.
        return ec == std::errc() && end == w.data() + w.size();
    }

    const std::string& source_;
    std::size_t line_;
    std::vector<std::string_view> words_;
    // Starts at 1, past the directive.
    std::size_t next_ = 1;
};

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        // A carriage return counts as a blank, so files with CRLF line ends parse the same.
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            ++i;
        }
        // False after trailing blanks, where both loops stop at the end of the line; without it an
        // empty word would be added.
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

} // namespace

// The result points into imports, so adding an import can invalidate it.
const ImportDecl* Manifest::find_import(std::string_view symbol) const {
    for (const ImportDecl& i : imports) {
        if (i.symbol == symbol) {
            return &i;
        }
    }
    return nullptr;
}

Manifest parse_manifest(std::string_view text, const std::string& name) {
    Manifest m;
    bool have_version = false, have_capabilities = false;
    std::size_t line_number = 0;
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so messages match the line numbers
        // an editor shows.
        ++line_number;
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // A last line without a newline takes all that is left, which ends the loop.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        // Cuts at the first '#' even inside a word: "libc#x" leaves "libc".
        line = line.substr(0, line.find('#'));
        std::vector<std::string_view> words = split_words(line);
        if (words.empty()) {
            continue;
        }
        LineParser p(name, line_number, std::move(words));
        const std::string_view d = p.directive();
        // Refuses a repeated directive. Version and capabilities need flags of their own because
        // their defaults look the same as values that were set; the others can ask their optional.
        auto once = [&](bool seen) {
            if (seen) {
                p.fail("second '" + std::string(d) + "' line");
            }
        };
        if (d == "version") {
            once(have_version);
            have_version = true;
            const std::uint64_t v = p.number("version");
            // Checked at 64 bits, before the cast: 4294967301 would otherwise narrow to 5 where
            // unsigned has 32 bits.
            if (v < 1 || v > 5) {
                p.fail("version must be 1 to 5");
            }
            m.version = static_cast<unsigned>(v);
        } else if (d == "capabilities") {
            once(have_capabilities);
            have_capabilities = true;
            m.capabilities = p.number("capabilities");
            if (m.capabilities > 1) {
                p.fail("capabilities must be 0 or 1");
            }
        } else if (d == "entry") {
            once(m.entry.has_value());
            m.entry = p.address("entry address");
        } else if (d == "procparam") {
            once(m.procparam.has_value());
            m.procparam = p.address("procparam address");
        } else if (d == "tls") {
            once(m.main_tls.has_value());
            TlsDecl t;
            t.tmpl = p.address("template address");
            t.init_size = p.number("initialised size");
            t.total_size = p.number("total size");
            t.align = p.number("alignment");
            m.main_tls = t;
        } else if (d == "import") {
            ImportDecl i;
            i.symbol = std::string(p.word("symbol"));
            i.library = std::string(p.word("library"));
            const std::string_view kind = p.word("kind (function or data)");
            if (kind != "function" && kind != "data") {
                p.fail("import kind must be 'function' or 'data', not '" + std::string(kind) + "'");
            }
            i.data = kind == "data";
            if (i.library.size() > kMaxLibraryName || i.library.find('#') != std::string::npos) {
                p.fail("library name must be at most 115 characters without '#'");
            }
            // Keeps symbols unique, so the first match in find_import() is the only one.
            if (m.find_import(i.symbol)) {
                p.fail("second import of " + i.symbol);
            }
            m.imports.push_back(std::move(i));
        } else if (d == "module") {
            if (m.modules.size() == kMaxModules) {
                p.fail("more than 16 modules");
            }
            ModuleDecl mod;
            mod.init = p.address("initialiser address");
            // The options may come in either order, each at most once. A set begin or a nonzero
            // tls_id marks one as seen, and a repeat then falls through to the error.
            while (p.more()) {
                const std::string_view option = p.word("option");
                if (option == "range" && !mod.begin) {
                    mod.begin = p.address("range start");
                    mod.end = p.address("range end");
                } else if (option == "tls" && mod.tls_id == 0) {
                    mod.tls_id = p.number("TLS module id");
                    // Also refuses 0, which therefore keeps its meaning of no TLS option.
                    if (mod.tls_id < 2 || mod.tls_id > 7) {
                        p.fail("module TLS id must be 2 to 7");
                    }
                    mod.tls_template = p.address("TLS template address");
                    mod.tls_init = p.number("TLS initialised size");
                    mod.tls_total = p.number("TLS total size");
                } else {
                    p.fail("unexpected '" + std::string(option) + "' (range START END or tls ID TEMPLATE INIT TOTAL)");
                }
            }
            m.modules.push_back(std::move(mod));
        } else if (d == "bind") {
            BindDecl b;
            b.import_symbol = std::string(p.word("import symbol"));
            b.target = p.address("target address");
            for (const BindDecl& other : m.bindings) {
                if (other.import_symbol == b.import_symbol) {
                    p.fail("second binding of " + b.import_symbol);
                }
            }
            m.bindings.push_back(std::move(b));
        } else {
            p.fail("unknown directive '" + std::string(d) + "'");
        }
        p.done();
    }
    // Its absence is certain only after the last line, so this message carries no line number.
    if (!m.entry) {
        throw Error(name + ": no 'entry' line");
    }
    // Done at the end so that a bind line may stand before its import line.
    for (const BindDecl& b : m.bindings) {
        if (!m.find_import(b.import_symbol)) {
            throw Error(name + ": bind " + b.import_symbol + ": no 'import' line for it");
        }
    }
    return m;
}

} // namespace mkboot
