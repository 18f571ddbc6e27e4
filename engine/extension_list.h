// The rules of the tracked-extensions editor, apart from its window.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vostrel::engine {

// Trims and lower-cases the input and puts a dot in front unless it has one;
// nullopt when nothing but blanks was typed.
std::optional<std::string> normalize_extension(const std::string& input);

// Appends the normalized input unless it is blank or listed already; true when appended.
bool add_extension(std::vector<std::string>& list, const std::string& input);

// What the editor's input field holds when it is ready for the next entry.
inline constexpr const char* kExtensionPrompt = ".";

}  // namespace vostrel::engine
