// A small event-driven class library: the application object, a form, a paint
// box, a timer, a bitmap with its canvas, an open dialog, a thread class,
// message dialogs, and a few window functions. The program is written in this
// library's dialect (T-classes, F-fields, handler events); the system's
// toolkit stays inside. Two backends implement this one header: Win32
// (toolkit/win32) on Windows, Qt 6 Widgets (toolkit/qt) elsewhere.
//
// Everything here runs on the main thread, except TThread::Execute and
// TThread::AwaitSelfFreeing, and drawing into a TBitmap that only one thread uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// ---- What differs by platform ------------------------------------------------

class TCanvas;

#ifdef _WIN32
// WORD, HWND, HDC, the window functions the program calls (MessageBoxA,
// BringWindowToTop, SetForegroundWindow, SetBkMode) and their constants
// (MB_OK, MB_ICONERROR, TRANSPARENT, OPAQUE) are the system's own.
#include <windows.h>
// <windows.h> makes TextOut a macro for TextOutA or TextOutW; the canvas's
// operation keeps its own name.
#undef TextOut
#else
class QWidget;
using WORD = std::uint16_t;
using HWND = QWidget*;  // a top-level window
using HDC = TCanvas*;   // a canvas stands in for a device context

// Background modes for SetBkMode.
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_ICONERROR = 0x10;
// A modal system message box; a null caption gives the system's default ("Error").
int MessageBoxA(HWND Owner, const char* Text, const char* Caption, unsigned Type);
bool BringWindowToTop(HWND Window);
bool SetForegroundWindow(HWND Window);
int SetBkMode(HDC Dc, int Mode);
#endif

// ---- Basic types -----------------------------------------------------------

// Colours: 0x00BBGGRR (red in the low byte).
using TColor = std::uint32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clBtnFace = 0xF0F0F0;  // the light grey face of forms and dialogs

struct TRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;  // Right and Bottom exclusive
};
inline TRect Rect(int left, int top, int right, int bottom) { return {left, top, right, bottom}; }

enum TShiftFlag : unsigned { ssShift = 1, ssAlt = 2, ssCtrl = 4 };
using TShiftState = unsigned;

enum TFontStyle : unsigned { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
using TFontStyles = unsigned;

class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TKeyEvent = std::function<void(TObject* Sender, WORD& Key, TShiftState Shift)>;
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;

// ---- Canvas and bitmap ---------------------------------------------------

class TPen {
public:
    TColor Color = clBlack;
};
class TBrush {
public:
    TColor Color = clWhite;
};
class TFont {
public:
    TColor Color = clBlack;
    TFontStyles Style = 0;
    std::string Name;  // empty: the toolkit's default sans-serif
    int Size = 8;      // points
};

// A drawing surface: a bitmap's pixels, or a paint box while it paints.
class TCanvas {
public:
    virtual ~TCanvas() = default;
    TPen* Pen() { return &FPen; }
    TBrush* Brush() { return &FBrush; }
    TFont* Font() { return &FFont; }
    // The device context to pass to the window functions (SetBkMode): GDI's on
    // Windows, the canvas itself elsewhere.
    virtual HDC Handle() = 0;

    // Fills [Left, Right) x [Top, Bottom) with the brush colour.
    virtual void FillRect(const TRect& r) = 0;
    void MoveTo(int X, int Y) {
        FPenX = X;
        FPenY = Y;
    }
    // Draws from the pen position to (X, Y) with the pen colour; the end point is
    // not painted and a line of length 0 paints nothing. The pen moves to (X, Y).
    virtual void LineTo(int X, int Y) = 0;
    // Text with its top-left corner at (X, Y), in the font; the background behind
    // the letters is filled with the brush colour unless SetBkMode made the
    // canvas's mode TRANSPARENT.
    virtual void TextOut(int X, int Y, const std::string& Text) = 0;
    // Copies a bitmap with its top-left corner at (X, Y).
    virtual void Draw(int X, int Y, class TBitmap* Bitmap) = 0;

protected:
    TPen FPen;
    TBrush FBrush;
    TFont FFont;
    int FPenX = 0, FPenY = 0;
};

// An off-screen bitmap with its own pixel buffer of 24-bit colours.
class TBitmap : public TObject {
public:
    TBitmap();
    ~TBitmap() override;
    void SetSize(int Width, int Height);  // new pixels are white
    int Width() const;
    int Height() const;
    TCanvas* Canvas();
    // Pixel as 0x00BBGGRR; for tests and for copying to the screen. Outside the
    // bitmap: 0xFFFFFFFF.
    TColor Pixel(int X, int Y) const;

    struct Impl;
    Impl* GetImpl() const { return FImpl.get(); }

private:
    std::unique_ptr<Impl> FImpl;
};

// ---- Components ------------------------------------------------------------

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* Owner);
    ~TComponent() override;
    TComponent* Owner() const { return FOwner; }

protected:
    // Frees the owned components now, newest first; the destructor does the
    // same, but a class whose own members they need (a window, the Qt
    // application) calls it first.
    void DestroyComponents();

private:
    TComponent* FOwner;
    std::vector<std::unique_ptr<TComponent>> FOwned;  // freed with the owner
};

enum TBorderStyle { bsSizeable, bsDialog };
enum TAlign { alNone, alClient };

class TForm : public TComponent {
public:
    explicit TForm(TComponent* Owner);
    ~TForm() override;

    void SetBorderStyle(TBorderStyle Style);  // bsDialog: fixed size, no min/max box
    void SetCaption(const std::string& Caption);
    void SetColor(TColor Color);
    void SetFontName(const std::string& Name);
    void SetFontHeight(int Height);  // negative: pixel height of the characters
    void SetClientWidth(int Width);
    void SetClientHeight(int Height);
    int ClientWidth() const;
    int ClientHeight() const;
    void SetLeft(int Left);  // screen position of the window's client area
    void SetTop(int Top);
    void SetDoubleBuffered(bool On);
    HWND Handle() const;

    TNotifyEvent OnCreate;
    TKeyEvent OnKeyDown;
    TCloseQueryEvent OnCloseQuery;

    // Called by TApplication::CreateForm once the derived form is built.
    void DoCreate();
    void Show();

    struct Impl;
    Impl* GetImpl() const { return FImpl.get(); }

private:
    std::unique_ptr<Impl> FImpl;
};

class TPaintBox : public TComponent {
public:
    explicit TPaintBox(TForm* Parent);
    ~TPaintBox() override;
    void SetAlign(TAlign Align);  // alClient: always covers the parent's client area
    int Width() const;
    int Height() const;
    // Valid only inside OnPaint.
    TCanvas* Canvas();
    // Repaints at once, calling OnPaint before it returns.
    void Refresh();
    TNotifyEvent OnPaint;

    struct Impl;

private:
    std::unique_ptr<Impl> FImpl;
};

class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* Owner);
    ~TTimer() override;
    void SetInterval(unsigned Milliseconds);
    void SetEnabled(bool Enabled);
    bool Enabled() const;
    TNotifyEvent OnTimer;

    struct Impl;

private:
    std::unique_ptr<Impl> FImpl;
};

class TOpenDialog : public TComponent {
public:
    explicit TOpenDialog(TComponent* Owner);
    ~TOpenDialog() override;
    std::string Title;
    // "Description|*.a;*.b|Description|*.*": pairs separated by bars, patterns by
    // semicolons. Matching ignores case, as users' extensions are often upper case.
    std::string Filter;
    // Modal; true when the user accepted a file.
    bool Execute();
    // The chosen file's path as the bytes of the file system's name.
    std::string FileName;
};

// ---- Application -----------------------------------------------------------

class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;
    // Qt needs argc/argv set by InitializeArgs first. Every window gets the
    // program's icon: on Windows its icon resource 1; elsewhere the icon
    // theme's icon of the program's name, or else the images the program
    // compiles into its Qt resources under :/icon.
    void Initialize();
    static void InitializeArgs(int* argc, char** argv);

    template <class T>
    void CreateForm(T** Reference) {
        T* form = new T(this);
        *Reference = form;
        AdoptForm(form);
        form->DoCreate();
    }
    // Shows the main form and runs the event loop until it is terminated or the
    // main form closes. Returns at once if Terminate was called before.
    void Run();
    // Asks the event loop to end at its next turn; remembered when the loop has
    // not started yet (modal dialogs shown before the loop still work).
    void Terminate();
    bool Terminated() const;

private:
    void AdoptForm(TForm* Form);
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};

extern TApplication* Application;

// ---- Threads -----------------------------------------------------------------

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// A thread object. Create it with TThread::Create<T>(...): it starts running once
// construction is complete (unless created suspended). With FreeOnTerminate the
// object deletes itself when Execute returns; AwaitSelfFreeing() then still
// tells its owner when every such thread has ended. Set FreeOnTerminate in the
// constructor. A thread without it is joined by its destructor (which sets
// Terminated first); the derived class must WaitFor before its own members go.
class TThread : public TObject {
public:
    explicit TThread(bool CreateSuspended);
    ~TThread() override;

    template <class T, class... A>
    static T* Create(A&&... args) {
        T* thread = new T(std::forward<A>(args)...);
        thread->AfterConstruction();
        return thread;
    }

    TThreadPriority Priority = tpNormal;
    bool FreeOnTerminate = false;
    void Terminate();  // sets Terminated
    bool Terminated() const;
    void WaitFor();  // only for threads without FreeOnTerminate
    void Start();    // starts a thread created suspended; once

    // Blocks until every FreeOnTerminate thread has ended.
    static void AwaitSelfFreeing();

protected:
    virtual void Execute() = 0;

private:
    void AfterConstruction();
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};

// ---- Dialogs -------------------------------------------------------------------

// The simple modal message dialog: the text and an OK button.
void ShowMessage(const std::string& Message);
