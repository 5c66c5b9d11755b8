#pragma once
// The settings-file reader and writer. Works on bytes: texts are held as they stand in the file
// (UTF-8 as typed), no byte-order mark is recognised or written.
//
// Reading:
//  - lines end at CR LF, LF or CR; each line is trimmed of blanks and control characters
//    (bytes up to 0x20) and skipped when nothing is left;
//  - "[name]" starts a section named exactly by the text between the brackets;
//  - a comment line (";...") before the first section starts a comment section of its own, named
//    by the whole line; the lines after it up to the next section belong to it;
//  - a comment line inside a section stays there as a comment entry;
//  - any other line in a section is an entry: key before the first "=", value after it, both
//    trimmed; a line without "=" is an entry with an empty key and the whole line as its value;
//  - any other line before the first section is dropped.
// Sections and keys are looked up without regard to ASCII letter case; the first match wins.
//
// Writing: every section in order, its header (or comment line) and its entries as key=value
// (comment entries as their line), one empty line between sections but none after the last one
// or after a comment section, CR LF after every line. The file is replaced as a whole
// (platform/atomic_file.h), so an interrupted save leaves either the old file or the new one.

#include <string>
#include <string_view>
#include <vector>

namespace plat {

class IniFile {
public:
    struct Entry {
        std::string key;
        std::string value;
        bool comment = false;  // a comment line kept in place; its text is in value
    };
    struct Section {
        std::string name;  // for a comment section, the comment line
        bool comment = false;
        std::vector<Entry> entries;
    };

    // Reads the file at the path. A missing file, or a folder at the path, gives no sections.
    // Throws plat::Error "Unable to open file \"<path>\"" when the file exists but cannot be read.
    explicit IniFile(std::string path);

    // Parses text as the file's content; the path stays empty (updateFile needs one).
    static IniFile fromText(std::string_view text);

    const std::string& fileName() const { return path_; }
    const std::vector<Section>& sections() const { return sections_; }

    // The value of the first matching key of the first matching section, with one pair of
    // enclosing quotes (both ' or both ") removed; the fallback when either is missing.
    std::string readString(std::string_view section, std::string_view key,
                           std::string_view fallback = {}) const;
    // Whether the section holds the key (with any value, an empty one included).
    bool hasKey(std::string_view section, std::string_view key) const;

    // Replaces the value of an existing key (which keeps its place and letter case) or adds the
    // key at the end of its section, adding the section after all others if need be. The value is
    // kept exactly as given.
    void writeString(std::string_view section, std::string_view key, std::string_view value);

    // The file's content as it is written.
    std::string toText() const;

    // Writes the file: creates the missing folders of the path, then replaces the file.
    // Throws plat::Error "Could not create directory \"<folder>/\"" or
    // "Unable to create file \"<path>\"".
    void updateFile() const;

private:
    IniFile() = default;
    void parse(std::string_view text);
    Section* findSection(std::string_view name);
    const Section* findSection(std::string_view name) const;

    std::string path_;
    std::vector<Section> sections_;
};

} // namespace plat
