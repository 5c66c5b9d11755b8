/*
 * Turns the bytes of a settings file into an ordered list of sections and entries, answers lookups
 * on that list and turns it back into text. Parsing fills sections_ from a file or a given text;
 * lookups and writeString share findSection, so they agree on which section a name means. Changes
 * stay in memory until updateFile hands the finished text to replaceFile. Comment lines live in
 * the same list, marked by a flag that lookups check.
 */
#include "platform/inifile.h"

#include "base/ascii.h"
#include "platform/atomic_file.h"

namespace plat {

IniFile::IniFile(std::string path) : path_(std::move(path))
{
    std::string text;
    // With nothing read, sections_ stays empty: lookups give their fallbacks and writeString
    // starts a new list.
    if (readWholeFile(path_, text)) parse(text);
}

IniFile IniFile::fromText(std::string_view text)
{
    IniFile ini;
    ini.parse(text);
    return ini;
}

void IniFile::parse(std::string_view text)
{
    sections_.clear();
    Section* current = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (end == std::string_view::npos) {
            pos = text.size();
        } else {
            pos = end + 1;
            if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
        }

        std::string_view line = trimBlanksAndControls(raw);
        if (line.empty()) continue;

        if (line.front() == ';') {
            if (current) {
                current->entries.push_back({{}, std::string(line), true});
            } else {
                sections_.push_back({std::string(line), true, {}});
                // Adding a section may move the vector's elements, so current is taken anew after
                // each push.
                current = &sections_.back();
            }
            continue;
        }
        // The bracket must end the line: "[a] ;x" is no header and goes on to the entry case.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            sections_.push_back({std::string(line.substr(1, line.size() - 2)), false, {}});
            current = &sections_.back();
            continue;
        }
        if (!current) continue;

        // Only the first "=" splits: "a=b=c" gives the key "a" and the value "b=c".
        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            current->entries.push_back({{}, std::string(line), false});
        else
            current->entries.push_back({std::string(trimBlanksAndControls(line.substr(0, eq))),
                                        std::string(trimBlanksAndControls(line.substr(eq + 1))), false});
    }
}

IniFile::Section* IniFile::findSection(std::string_view name)
{
    // Comment sections are passed over, so a comment line is not taken for a section of that name.
    for (auto& s : sections_)
        if (!s.comment && equalsNoCase(s.name, name)) return &s;
    return nullptr;
}

const IniFile::Section* IniFile::findSection(std::string_view name) const
{
    return const_cast<IniFile*>(this)->findSection(name);
}

std::string IniFile::readString(std::string_view section, std::string_view key,
                                std::string_view fallback) const
{
    if (const Section* s = findSection(section)) {
        for (const auto& e : s->entries) {
            if (e.comment || !equalsNoCase(e.key, key)) continue;
            const std::string& v = e.value;
            // The length check keeps a lone quote mark from counting as both ends of a pair.
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
                return v.substr(1, v.size() - 2);
            return v;
        }
    }
    return std::string(fallback);
}

bool IniFile::hasKey(std::string_view section, std::string_view key) const
{
    if (const Section* s = findSection(section))
        for (const auto& e : s->entries)
            if (!e.comment && equalsNoCase(e.key, key)) return true;
    return false;
}

void IniFile::writeString(std::string_view section, std::string_view key, std::string_view value)
{
    Section* s = findSection(section);
    if (!s) {
        sections_.push_back({std::string(section), false, {}});
        s = &sections_.back();
    }
    // Only the first matching key changes, the one readString finds; later duplicates keep their
    // values.
    for (auto& e : s->entries) {
        if (!e.comment && equalsNoCase(e.key, key)) {
            e.value = std::string(value);
            return;
        }
    }
    s->entries.push_back({std::string(key), std::string(value), false});
}

std::string IniFile::toText() const
{
    std::string out;
    for (size_t i = 0; i < sections_.size(); ++i) {
        const Section& s = sections_[i];
        if (s.comment)
            out += s.name;
        else
            out += "[" + s.name + "]";
        out += "\r\n";
        for (const auto& e : s.entries) {
            if (e.comment)
                out += e.value;
            else
                out += e.key + "=" + e.value;
            out += "\r\n";
        }
        if (!s.comment && i + 1 < sections_.size()) out += "\r\n";
    }
    return out;
}

void IniFile::updateFile() const
{
    replaceFile(path_, toText());
}

} // namespace plat
