// The open dialog, the message dialogs: the system's own.
#include "filter.h"
#include "win32_p.h"

#include <commdlg.h>

namespace toolkit {

// The filter as the system's file dialog takes it: description and pattern
// list, each ended by a zero, the whole ended by another. The system matches
// without regard to case.
std::wstring SystemFilter(const std::string& filter) {
    std::wstring out;
    for (const FilterChoice& choice : ParseFilter(filter)) {
        out += WideFromUtf8(choice.description);
        out.push_back(L'\0');
        for (std::size_t i = 0; i < choice.patterns.size(); ++i) {
            if (i > 0)
                out.push_back(L';');
            out += WideFromUtf8(choice.patterns[i]);
        }
        out.push_back(L'\0');
    }
    out.push_back(L'\0');
    return out;
}

}  // namespace toolkit

TOpenDialog::TOpenDialog(TComponent* Owner) : TComponent(Owner) {}

TOpenDialog::~TOpenDialog() = default;

bool TOpenDialog::Execute() {
    // Room for the longest path Windows takes, not just MAX_PATH: a file deep
    // in a folder tree is still opened.
    std::wstring name(32768, L'\0');
    const std::wstring previous = toolkit::WideFromUtf8(FileName);
    if (previous.size() < name.size())
        std::copy(previous.begin(), previous.end(), name.begin());
    const std::wstring title = toolkit::WideFromUtf8(Title);
    const std::wstring filter = toolkit::SystemFilter(Filter);

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    // No owner: the prompt comes before the main window is shown.
    ofn.hwndOwner = nullptr;
    ofn.lpstrFilter = Filter.empty() ? nullptr : filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = name.data();
    ofn.nMaxFile = DWORD(name.size());
    ofn.lpstrTitle = Title.empty() ? nullptr : title.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING;
    if (!GetOpenFileNameW(&ofn))
        return false;  // cancelled, or the dialog failed
    name.resize(std::wcslen(name.c_str()));
    FileName = toolkit::Utf8FromWide(name);
    return true;
}

namespace {

// The program's full path, however long: GetModuleFileNameW cuts a path that
// does not fit (saying so only by filling the buffer), and a program installed
// deep enough has one longer than MAX_PATH.
std::wstring ProgramPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD got = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (got == 0)
            return {};
        if (got < path.size()) {
            path.resize(got);
            return path;
        }
        if (path.size() > 32768)  // longer than any path Windows takes
            return path;
        path.resize(path.size() * 2);
    }
}

}  // namespace

void ShowMessage(const std::string& Message) {
    // The caption is the program's name, as the system shows it for the program.
    std::wstring caption = ProgramPath();
    caption = caption.substr(caption.find_last_of(L"\\/") + 1);
    if (const auto dot = caption.find_last_of(L'.'); dot != std::wstring::npos && dot > 0)
        caption.resize(dot);
    MessageBoxW(GetActiveWindow(), toolkit::WideFromUtf8(Message).c_str(), caption.c_str(), MB_OK);
}
