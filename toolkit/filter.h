// The open dialog's filter: "Description|*.a;*.b|Description|*.*" parsed into
// choices, and turned into Qt's name filters, which then match without regard
// to case ("*.*" is every file, also one without a dot) in Qt's own dialog and
// in the desktop's that Qt hands them to (GTK's matches case as given).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace toolkit {

struct FilterChoice {
    std::string description;            // shown to the user exactly as given
    std::vector<std::string> patterns;  // "*.mp3", "*.*", ...
};

// Pairs separated by bars, patterns by semicolons; surrounding spaces of a
// pattern are dropped, empty patterns skipped. A trailing description without
// patterns gets "*.*".
std::vector<FilterChoice> ParseFilter(std::string_view filter);

// One Qt name filter, "Description(p1 p2)", whose patterns match without
// regard to case whatever the dialog's own case rule: every letter becomes a
// bracket set ("*.mp3" -> "*.[mM][pP]3"), and "*.*" becomes "*".
std::string QtNameFilter(const FilterChoice& choice);

}  // namespace toolkit
