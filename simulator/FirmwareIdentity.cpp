/*
 * Checks firmware date and identification texts before the module sends them. Each check returns
 * an empty string when the text can be sent, otherwise a message saying what is wrong and what to
 * give. Length is tested before printable characters, so a text failing both gets only the length
 * message.
 */
#include "simulator/FirmwareIdentity.h"

#include <algorithm>

namespace varnox::sim {

namespace {

// Printable ASCII only: a CR would end the frame early and other control
// bytes would not survive a trip through most terminals.
bool AllPrintable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        // The cast makes bytes above 0x7F, such as those of UTF-8 text, compare as large values
        // and fail rather than pass as negatives.
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F;
    });
}

}  // namespace

std::string DateProblem(std::string_view date) {
    // Only the length is enforced: "Sep 5 2017" (10 characters) fails, but the Mmm dd yyyy shape
    // itself is never checked.
    if (date.size() != kDateLength) {
        return "the date has " + std::to_string(date.size()) + " characters, it needs exactly " +
               std::to_string(kDateLength) +
               "; give it as Mmm dd yyyy, for example \"Sep 05 2017\"";
    }
    if (!AllPrintable(date)) {
        return "the date holds a character that is not printable ASCII; use letters, digits "
               "and blanks (for example \"Sep 05 2017\")";
    }
    return "";
}

std::string IdProblem(std::string_view id) {
    // An identification of exactly kMaxIdLength (255) characters passes; 256 fails.
    if (id.size() > kMaxIdLength) {
        return "the identification has " + std::to_string(id.size()) + " characters, at most " +
               std::to_string(kMaxIdLength) +
               " fit: a client reads at most 256 bytes after the reply letter, and the closing "
               "CR must be among them; shorten it to " +
               std::to_string(kMaxIdLength) + " characters or fewer";
    }
    if (!AllPrintable(id)) {
        return "the identification holds a character that is not printable ASCII; use only "
               "characters from blank to tilde";
    }
    return "";
}

}  // namespace varnox::sim
