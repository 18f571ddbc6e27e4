/*
 * Brings typed file extensions into one lower-case form with a leading dot and appends them to a
 * list without repeats.
 */
#include "app/settings/extension_list.h"

#include <algorithm>

#include <QString>

#include "app/settings/drive_registry.h"

namespace vostrel::app {

std::optional<std::string> normalize_extension(const std::string& input) {
    const std::string trimmed = trim(input);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    std::string ext = QString::fromStdString(trimmed).toLower().toStdString();
    if (ext.front() != '.') {
        ext.insert(ext.begin(), '.');
    }
    return ext;
}

bool add_extension(std::vector<std::string>& list, const std::string& input) {
    auto ext = normalize_extension(input);
    // Compares the normalized form, so after "MOV" is stored as ".mov", entering ".mov" or "mov"
    // returns false.
    if (!ext || std::find(list.begin(), list.end(), *ext) != list.end()) {
        return false;
    }
    list.push_back(std::move(*ext));
    return true;
}

}  // namespace vostrel::app
