// Case folding of UTF-8 names, as a case-insensitive file system compares them.
#pragma once

#include <string>
#include <string_view>

namespace vostrel::engine {

// The full Unicode case folding of a UTF-8 text for ASCII, Latin-1, Latin Extended-A and B,
// Latin Extended Additional, Greek (with Greek Extended), Cyrillic (with its Supplement),
// Armenian and the fullwidth forms; other characters and bytes that are not UTF-8 stay as
// they are. Two names that a case-insensitive file system takes for one have the same
// folding. The dotless i also folds to i, since file systems that compare by upper case
// (exFAT, NTFS) take it for I.
std::string fold_case(std::string_view utf8);

// UTF-8 of one code point (a valid scalar value).
void append_utf8(std::string& out, char32_t c);

}  // namespace vostrel::engine
