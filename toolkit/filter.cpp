/*
 * Turns the filter text into choices in two passes: a split at bars pairs each description with
 * its pattern field, then a split at semicolons separates the patterns. The pieces are views into
 * the caller's text until ParseFilter copies them into strings, so its result outlives that text.
 * QtNameFilter then rewrites one choice at a time for Qt.
 */
#include "filter.h"

#include <cctype>

namespace toolkit {

namespace {

std::string_view Trim(std::string_view s) {
    // The cast keeps bytes above 127 from reaching isspace as negative values, for which its
    // behaviour is undefined.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Empty fields are kept: "A||B|*.b" gives four, so B still pairs with *.b, where dropping one
// would shift the later pairs.
std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = s.find(sep, start);
        if (end == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, end - start));
        start = end + 1;
    }
}

bool IsEveryFile(std::string_view pattern) { return pattern == "*.*" || pattern == "*"; }

}  // namespace

std::vector<FilterChoice> ParseFilter(std::string_view filter) {
    std::vector<FilterChoice> choices;
    if (filter.empty())
        return choices;
    std::vector<std::string_view> fields = Split(filter, '|');
    for (std::size_t i = 0; i < fields.size(); i += 2) {
        FilterChoice choice;
        choice.description = std::string(fields[i]);
        if (i + 1 < fields.size()) {
            for (std::string_view pattern : Split(fields[i + 1], ';')) {
                pattern = Trim(pattern);
                if (!pattern.empty())
                    choice.patterns.emplace_back(pattern);
            }
        }
        // Also covers a field such as " ; ", whose pieces all trim to nothing, so every returned
        // choice has a pattern.
        if (choice.patterns.empty())
            choice.patterns.emplace_back("*.*");
        choices.push_back(std::move(choice));
    }
    return choices;
}

std::string QtNameFilter(const FilterChoice& choice) {
    std::string patterns;
    for (const std::string& pattern : choice.patterns) {
        if (!patterns.empty())
            patterns += ' ';
        if (IsEveryFile(pattern)) {
            patterns += '*';
            continue;
        }
        for (char c : pattern) {
            unsigned char u = static_cast<unsigned char>(c);
            if (std::isalpha(u)) {
                patterns += '[';
                patterns += static_cast<char>(std::tolower(u));
                patterns += static_cast<char>(std::toupper(u));
                patterns += ']';
            } else if (c == ' ' || c == '(' || c == ')') {
                // The ? matches any one character, so "my song.mp3" is still found, but
                // "my_song.mp3" is too.
                patterns += '?';  // Qt splits its pattern list at spaces and ends it at ')'
            } else {
                patterns += c;
            }
        }
    }
    // No space before the list: GTK's dialog (through Qt's theme) shows what
    // comes before the first parenthesis, and the portal all before the list.
    return choice.description + "(" + patterns + ")";
}

}  // namespace toolkit
