// The application object, forms and paint boxes over Win32 windows and GDI.
#include "win32_p.h"

#include <objbase.h>

#include <algorithm>
#include <atomic>

TApplication* Application = nullptr;

namespace {

constexpr wchar_t kFormClass[] = L"QuavernForm";
constexpr wchar_t kWakeClass[] = L"QuavernWake";

HINSTANCE Instance() { return GetModuleHandleW(nullptr); }

// GetDpiForWindow and AdjustWindowRectExForDpi exist from Windows 10 (1607);
// older systems have one scale for the whole screen, which the window's
// device context reports.
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);

template <class Fn>
Fn User32Function(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

}  // namespace

int toolkit::WindowDpi(HWND window) {
    static const auto getDpiForWindow = User32Function<GetDpiForWindowFn>("GetDpiForWindow");
    if (getDpiForWindow != nullptr && window != nullptr) {
        const UINT dpi = getDpiForWindow(window);
        if (dpi != 0)
            return int(dpi);
    }
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : 96;
}

// ---- Paint box -----------------------------------------------------------------

namespace {

class PaintCanvas : public toolkit::GdiCanvas {
public:
    using GdiCanvas::Attach;
};

}  // namespace

struct TPaintBox::Impl {
    TForm* parent = nullptr;
    TAlign align = alNone;
    PaintCanvas canvas;
};

// ---- Form ------------------------------------------------------------------------

struct TForm::Impl {
    TForm* form = nullptr;
    HWND window = nullptr;
    TApplication* application = nullptr;  // set for the main form only
    TBorderStyle borderStyle = bsSizeable;
    int clientWidth = 331, clientHeight = 200;  // picture pixels
    int left = CW_USEDEFAULT, top = CW_USEDEFAULT;
    bool placed = false;
    bool doubleBuffered = false;
    TColor color = clBtnFace;
    std::string fontName = "MS Sans Serif";
    int fontPoints = 8;
    std::vector<TPaintBox*> paintBoxes;
    // The back buffer of a double-buffered window, kept at the client size.
    HDC bufferDc = nullptr;
    HBITMAP buffer = nullptr;
    HGDIOBJ bufferInitial = nullptr;
    int bufferWidth = 0, bufferHeight = 0;

    DWORD Style() const {
        // A dialog frame: a caption with the close box only; no sizing border,
        // no minimise or maximise box.
        return borderStyle == bsDialog ? WS_CAPTION | WS_SYSMENU : WS_OVERLAPPEDWINDOW;
    }
    DWORD ExStyle() const { return borderStyle == bsDialog ? WS_EX_DLGMODALFRAME : 0; }

    // The window's frame for the client size at the window's scale, with the
    // client area's top left at (left, top) once the form has been placed.
    void ApplyGeometry() {
        const int dpi = toolkit::WindowDpi(window);
        RECT frame{0, 0, toolkit::ScaleToDpi(clientWidth, dpi), toolkit::ScaleToDpi(clientHeight, dpi)};
        static const auto adjustForDpi = User32Function<AdjustWindowRectExForDpiFn>("AdjustWindowRectExForDpi");
        if (adjustForDpi != nullptr)
            adjustForDpi(&frame, Style(), FALSE, ExStyle(), UINT(dpi));
        else
            AdjustWindowRectEx(&frame, Style(), FALSE, ExStyle());
        UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
        if (!placed)
            flags |= SWP_NOMOVE;
        SetWindowPos(window, nullptr, left + frame.left, top + frame.top, frame.right - frame.left,
                     frame.bottom - frame.top, flags);
    }

    void FreeBuffer() {
        if (bufferDc != nullptr) {
            SelectObject(bufferDc, bufferInitial);
            DeleteDC(bufferDc);
        }
        if (buffer != nullptr)
            DeleteObject(buffer);
        bufferDc = nullptr;
        buffer = nullptr;
        bufferWidth = bufferHeight = 0;
    }

    // Background, then every paint box's OnPaint, into dc (device pixels).
    void PaintInto(HDC dc, int deviceWidth, int deviceHeight) {
        RECT all{0, 0, deviceWidth, deviceHeight};
        SetDCBrushColor(dc, color);
        ::FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
        const int dpi = toolkit::WindowDpi(window);
        for (TPaintBox* box : paintBoxes) {
            if (!box->OnPaint)
                continue;
            auto* canvas = static_cast<PaintCanvas*>(box->Canvas());
            // A paint box's font is its form's.
            canvas->Font()->Name = fontName;
            canvas->Font()->Size = fontPoints;
            canvas->Attach(dc, dpi, box->Width(), box->Height());
            box->OnPaint(box);
            canvas->Attach(nullptr, dpi, 0, 0);
        }
    }

    void Paint(HDC dc) {
        RECT client{};
        GetClientRect(window, &client);
        const int w = client.right, h = client.bottom;
        if (!doubleBuffered || w <= 0 || h <= 0) {
            PaintInto(dc, w, h);
            return;
        }
        // Drawn off screen, then shown in one copy: no frame is seen half drawn.
        if (bufferDc == nullptr || bufferWidth != w || bufferHeight != h) {
            FreeBuffer();
            bufferDc = CreateCompatibleDC(dc);
            buffer = CreateCompatibleBitmap(dc, w, h);
            if (bufferDc == nullptr || buffer == nullptr) {
                FreeBuffer();
                PaintInto(dc, w, h);
                return;
            }
            bufferInitial = SelectObject(bufferDc, buffer);
            bufferWidth = w;
            bufferHeight = h;
        }
        PaintInto(bufferDc, w, h);
        BitBlt(dc, 0, 0, w, h, bufferDc, 0, 0, SRCCOPY);
    }
};

LRESULT CALLBACK toolkit::FormWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* impl = reinterpret_cast<TForm::Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_NCCREATE) {
        impl = static_cast<TForm::Impl*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl));
        impl->window = window;
    }
    if (impl == nullptr)
        return DefWindowProcW(window, message, wParam, lParam);
    TForm* form = impl->form;
    switch (message) {
        case WM_ERASEBKGND:
            return 1;  // WM_PAINT fills the background itself
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(window, &ps);
            if (dc != nullptr)
                impl->Paint(dc);
            EndPaint(window, &ps);
            return 0;
        }
        case WM_PRINTCLIENT:
            impl->Paint(reinterpret_cast<HDC>(wParam));
            return 0;
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
            if (form->OnKeyDown) {
                WORD key = WORD(wParam);
                TShiftState shift = 0;
                if (GetKeyState(VK_SHIFT) < 0)
                    shift |= ssShift;
                if (GetKeyState(VK_MENU) < 0 || message == WM_SYSKEYDOWN)
                    shift |= ssAlt;
                if (GetKeyState(VK_CONTROL) < 0)
                    shift |= ssCtrl;
                form->OnKeyDown(form, key, shift);
            }
            if (message == WM_SYSKEYDOWN)
                break;  // Alt+F4 and the system menu stay the system's
            return 0;
        case WM_CLOSE: {
            bool canClose = true;
            if (form->OnCloseQuery)
                form->OnCloseQuery(form, canClose);
            if (canClose) {
                // Hidden now, destroyed with the form; the main form's closing ends the program.
                ShowWindow(window, SW_HIDE);
                if (impl->application != nullptr)
                    impl->application->Terminate();
            }
            return 0;
        }
        case WM_DPICHANGED: {
            // Moved to a screen of another scale: the system suggests the frame
            // that keeps the client area's size in picture pixels.
            const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
            SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            InvalidateRect(window, nullptr, FALSE);
            return 0;
        }
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

namespace {

void RegisterClasses() {
    static const bool registered = [] {
        WNDCLASSEXW form{};
        form.cbSize = sizeof(form);
        form.style = CS_HREDRAW | CS_VREDRAW;
        form.lpfnWndProc = toolkit::FormWindowProc;
        form.hInstance = Instance();
        form.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        // The program's icon (its icon resource 1), if it has one: the large
        // size for Alt+Tab and the taskbar, the small one for the title bar,
        // each picked from the icon's images at the system's scale rather
        // than shrunk from one. Shared: the system frees them with the program.
        form.hIcon =
            static_cast<HICON>(LoadImageW(Instance(), MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                          GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR | LR_SHARED));
        form.hIconSm =
            static_cast<HICON>(LoadImageW(Instance(), MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                          GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR | LR_SHARED));
        form.lpszClassName = kFormClass;
        RegisterClassExW(&form);
        WNDCLASSEXW wake{};
        wake.cbSize = sizeof(wake);
        wake.lpfnWndProc = DefWindowProcW;
        wake.hInstance = Instance();
        wake.lpszClassName = kWakeClass;
        RegisterClassExW(&wake);
        return true;
    }();
    (void)registered;
}

}  // namespace

TForm::TForm(TComponent* Owner) : TComponent(Owner), FImpl(std::make_unique<Impl>()) {
    RegisterClasses();
    FImpl->form = this;
    // Made at once, hidden: its handle exists from the start (the engine takes it).
    CreateWindowExW(FImpl->ExStyle(), kFormClass, L"", FImpl->Style(), CW_USEDEFAULT, CW_USEDEFAULT, 331, 200, nullptr,
                    nullptr, Instance(), FImpl.get());
    if (FImpl->window != nullptr)
        FImpl->ApplyGeometry();
}

TForm::~TForm() {
    DestroyComponents();  // paint boxes and timers before the window
    if (FImpl->window != nullptr) {
        SetWindowLongPtrW(FImpl->window, GWLP_USERDATA, 0);
        DestroyWindow(FImpl->window);
    }
    FImpl->FreeBuffer();
}

void TForm::SetBorderStyle(TBorderStyle Style) {
    FImpl->borderStyle = Style;
    if (FImpl->window == nullptr)
        return;
    SetWindowLongPtrW(FImpl->window, GWL_STYLE,
                      LONG_PTR(FImpl->Style() | (GetWindowLongPtrW(FImpl->window, GWL_STYLE) & WS_VISIBLE)));
    SetWindowLongPtrW(FImpl->window, GWL_EXSTYLE, LONG_PTR(FImpl->ExStyle()));
    SetWindowPos(FImpl->window, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    FImpl->ApplyGeometry();
}

void TForm::SetCaption(const std::string& Caption) {
    if (FImpl->window != nullptr)
        SetWindowTextW(FImpl->window, toolkit::WideFromUtf8(Caption).c_str());
}

void TForm::SetColor(TColor Color) {
    FImpl->color = Color;
    if (FImpl->window != nullptr)
        InvalidateRect(FImpl->window, nullptr, FALSE);
}

void TForm::SetFontName(const std::string& Name) { FImpl->fontName = Name; }

void TForm::SetFontHeight(int Height) {
    // Negative: the characters' pixel height at 96 pixels per inch (-11: 8 points).
    if (Height != 0)
        FImpl->fontPoints = std::max(1, MulDiv(Height < 0 ? -Height : Height, 72, 96));
}

void TForm::SetClientWidth(int Width) {
    FImpl->clientWidth = std::max(Width, 0);
    FImpl->ApplyGeometry();
}

void TForm::SetClientHeight(int Height) {
    FImpl->clientHeight = std::max(Height, 0);
    FImpl->ApplyGeometry();
}

int TForm::ClientWidth() const { return FImpl->clientWidth; }
int TForm::ClientHeight() const { return FImpl->clientHeight; }

void TForm::SetLeft(int Left) {
    FImpl->left = Left;
    if (FImpl->top == CW_USEDEFAULT)
        FImpl->top = 0;
    FImpl->placed = true;
    FImpl->ApplyGeometry();
}

void TForm::SetTop(int Top) {
    FImpl->top = Top;
    if (FImpl->left == CW_USEDEFAULT)
        FImpl->left = 0;
    FImpl->placed = true;
    FImpl->ApplyGeometry();
}

void TForm::SetDoubleBuffered(bool On) {
    FImpl->doubleBuffered = On;
    if (!On)
        FImpl->FreeBuffer();
}

HWND TForm::Handle() const { return FImpl->window; }

void TForm::DoCreate() {
    if (OnCreate)
        OnCreate(this);
}

void TForm::Show() {
    HWND window = FImpl->window;
    if (window == nullptr)
        return;
    FImpl->ApplyGeometry();
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    BringWindowToTop(window);
    SetForegroundWindow(window);
    SetFocus(window);
}

TPaintBox::TPaintBox(TForm* Parent) : TComponent(Parent), FImpl(std::make_unique<Impl>()) {
    FImpl->parent = Parent;
    Parent->GetImpl()->paintBoxes.push_back(this);
}

TPaintBox::~TPaintBox() {
    // The form frees its components before its own state goes, so its list is still there.
    auto& boxes = FImpl->parent->GetImpl()->paintBoxes;
    boxes.erase(std::remove(boxes.begin(), boxes.end(), this), boxes.end());
}

void TPaintBox::SetAlign(TAlign Align) { FImpl->align = Align; }

int TPaintBox::Width() const { return FImpl->align == alClient ? FImpl->parent->ClientWidth() : 0; }
int TPaintBox::Height() const { return FImpl->align == alClient ? FImpl->parent->ClientHeight() : 0; }

TCanvas* TPaintBox::Canvas() { return &FImpl->canvas; }

void TPaintBox::Refresh() {
    HWND window = FImpl->parent->Handle();
    if (window == nullptr)
        return;
    // Painted before this returns (a hidden window has nothing to paint).
    InvalidateRect(window, nullptr, FALSE);
    UpdateWindow(window);
}

// ---- Application -----------------------------------------------------------------

struct TApplication::Impl {
    TForm* mainForm = nullptr;
    std::atomic<bool> terminated{false};
    std::atomic<bool> running{false};
    // Wakes the loop for a termination asked from anywhere; a window's
    // messages, unlike a thread's, are not lost in a modal loop.
    HWND wake = nullptr;
    bool comInitialized = false;
};

TApplication::TApplication() : TComponent(nullptr), FImpl(std::make_unique<Impl>()) {
    if (Application == nullptr)
        Application = this;
}

TApplication::~TApplication() {
    if (Application == this)
        Application = nullptr;
    FImpl->mainForm = nullptr;
    DestroyComponents();  // forms and their windows, while the thread's state stands
    if (FImpl->wake != nullptr)
        DestroyWindow(FImpl->wake);
    if (FImpl->comInitialized)
        CoUninitialize();
}

void TApplication::InitializeArgs(int*, char**) {}  // Windows hands a program nothing it needs here

void TApplication::Initialize() {
    RegisterClasses();
    if (FImpl->wake == nullptr)
        FImpl->wake = CreateWindowExW(0, kWakeClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Instance(), nullptr);
    // The system's file dialog hosts shell components, which want a
    // single-threaded apartment on the thread that shows it.
    if (!FImpl->comInitialized)
        FImpl->comInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
}

void TApplication::AdoptForm(TForm* Form) {
    if (FImpl->mainForm == nullptr) {
        FImpl->mainForm = Form;
        Form->GetImpl()->application = this;
    }
}

void TApplication::Run() {
    // A termination asked for before the loop (in FormCreate) ends the program
    // before anything is shown.
    if (FImpl->terminated.load())
        return;
    if (FImpl->mainForm != nullptr)
        FImpl->mainForm->Show();
    FImpl->running.store(true);
    MSG msg;
    while (!FImpl->terminated.load()) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1)
            break;  // WM_QUIT, or no queue left
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    FImpl->running.store(false);
}

void TApplication::Terminate() {
    FImpl->terminated.store(true);
    // Only a running loop is woken; before it runs, Run sees the flag. (A
    // quit message posted earlier would end every modal dialog shown before
    // the loop at once.)
    if (FImpl->running.load() && FImpl->wake != nullptr)
        PostMessageW(FImpl->wake, WM_NULL, 0, 0);
}

bool TApplication::Terminated() const { return FImpl->terminated.load(); }
