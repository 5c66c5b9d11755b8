#pragma once
// Finding a typed text in names as a person means it: letters in either case and with or without
// their accents are the same (the Latin letters of UTF-8's Latin-1 block: "é" is "e", "Ç" is "c"),
// and the text may begin the name or any word of it.

#include <string>
#include <string_view>

namespace plat {

// The text as the search compares it: ASCII letters in lower case, accented Latin letters as their
// base letter in lower case, every other byte as it is.
std::string foldForSearch(std::string_view text);

// Whether `folded` (a text made by foldForSearch) begins `text`.
bool beginsWith(std::string_view text, std::string_view folded);
// Whether `folded` begins `text` or any word of it; a word begins after any character that is
// neither a letter nor a digit. `text` is read as it is, without a copy.
bool beginsAWord(std::string_view text, std::string_view folded);

} // namespace plat
