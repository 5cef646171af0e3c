// The system's file dialog and message box as a user drives them: found by
// their caption from a second thread, a name typed into the dialog's name
// field, OK pressed.
#include "player/open_filter.h"
#include "toolkit.h"
#include "windows_available.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Control identifiers of the system's file dialog: the file-type list and the
// file-name field.
constexpr int kFileTypeList = 0x470;
constexpr int kFileNameField = 0x47C;

// On a second thread: waits for this process's dialog with the caption (any
// of its dialogs for an empty caption), then runs drive(dialog) there. Whatever the dialog's thread does meanwhile, the
// window messages sent to it are handled by its modal loop.
class DriveDialog {
public:
    DriveDialog(std::wstring caption, std::function<void(HWND)> drive)
        : m_thread([this, caption = std::move(caption), drive = std::move(drive)] {
              const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
              while (!m_stop && std::chrono::steady_clock::now() < limit) {
                  HWND dialog = Find(caption);
                  if (dialog != nullptr && IsWindowVisible(dialog)) {
                      drive(dialog);
                      m_driven = true;
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~DriveDialog() {
        m_stop = true;
        m_thread.join();
    }
    bool Driven() const { return m_driven; }

private:
    struct Search {
        const std::wstring* caption;
        HWND found = nullptr;
    };

    // A window procedure's calling convention: a plain function, not a lambda
    // (32-bit Windows calls it as stdcall).
    static BOOL CALLBACK Visit(HWND window, LPARAM data) {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        wchar_t text[256] = L"";
        GetWindowTextW(window, text, 256);
        wchar_t kind[16] = L"";
        GetClassNameW(window, kind, 16);
        const bool match = s->caption->empty() ? std::wstring(kind) == L"#32770" : *s->caption == text;
        if (process == GetCurrentProcessId() && match) {
            s->found = window;
            return FALSE;
        }
        return TRUE;
    }

    static HWND Find(const std::wstring& caption) {
        Search search{&caption};
        EnumWindows(&DriveDialog::Visit, reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_driven{false};
    std::thread m_thread;
};

std::wstring ItemText(HWND combo, int index) {
    const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, WPARAM(index), 0);
    if (length < 0)
        return {};
    std::wstring text(std::size_t(length) + 1, L'\0');
    SendMessageW(combo, CB_GETLBTEXT, WPARAM(index), reinterpret_cast<LPARAM>(text.data()));
    text.resize(std::size_t(length));
    return text;
}

TEST(OpenDialog, AnyNameTypedIsChosenAndComesBackAsUtf8) {
    REQUIRE_WINDOWS();
    // A name outside every ANSI code page: only the wide-character dialog
    // offers it, and only UTF-8 carries it to the engine.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("toolkit-dialog-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / L"My \u266b Song.MP3";
    std::ofstream(file).put('x');

    TOpenDialog dialog(nullptr);
    dialog.Title = "Select a file to play";
    dialog.Filter = OpenDialogFilter;
    std::vector<std::wstring> choices;
    {
        DriveDialog drive(L"Select a file to play", [&](HWND d) {
            HWND types = GetDlgItem(d, kFileTypeList);
            const LRESULT count = SendMessageW(types, CB_GETCOUNT, 0, 0);
            for (int i = 0; i < count; ++i)
                choices.push_back(ItemText(types, i));
            SetDlgItemTextW(d, kFileNameField, file.wstring().c_str());
            PostMessageW(d, WM_COMMAND, IDOK, 0);
        });
        ASSERT_TRUE(dialog.Execute());
        EXPECT_TRUE(drive.Driven());
    }
    EXPECT_EQ(choices, (std::vector<std::wstring>{L"Playable files", L"All files (*.*)"}));
    const std::u8string expected = file.u8string();
    EXPECT_EQ(dialog.FileName, std::string(expected.begin(), expected.end()));

    {
        DriveDialog cancel(L"Select a file to play", [](HWND d) { PostMessageW(d, WM_COMMAND, IDCANCEL, 0); });
        const std::string before = dialog.FileName;
        EXPECT_FALSE(dialog.Execute());
        EXPECT_EQ(dialog.FileName, before) << "a cancelled dialog leaves the name alone";
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// The caption is the program's name, whole: toolkit_tests, or the name of a
// copy installed under a path longer than 260 letters, given by its test
// (toolkit.MessageBoxes.CaptionUnderALongPath) in TOOLKIT_TEST_PROGRAM_NAME.
TEST(MessageBoxes, ShowMessageShowsTheTextUnderTheProgramsNameWithAnOkButton) {
    REQUIRE_WINDOWS();
    std::wstring name(256, L'\0');
    name.resize(GetEnvironmentVariableW(L"TOOLKIT_TEST_PROGRAM_NAME", name.data(), DWORD(name.size())));
    if (name.empty())
        name = L"toolkit_tests";
    std::wstring text;
    std::wstring caption;
    DriveDialog drive(L"", [&](HWND box) {
        wchar_t buffer[1024] = L"";
        GetDlgItemTextW(box, 0xFFFF, buffer, 1024);  // the message box's text
        text = buffer;
        GetWindowTextW(box, buffer, 1024);
        caption = buffer;
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    ShowMessage("Can't play file");
    EXPECT_EQ(text, L"Can't play file");
    EXPECT_EQ(caption, name);
}

}  // namespace
