// The application object, forms, paint boxes and timers over Qt Widgets.
#include "toolkit_p.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

TApplication* Application = nullptr;

// ---- Key codes -----------------------------------------------------------------

WORD toolkit::VirtualKeyFromQt(int qtKey) {
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return WORD('A' + (qtKey - Qt::Key_A));
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
        return WORD('0' + (qtKey - Qt::Key_0));
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
        return WORD(112 + (qtKey - Qt::Key_F1));
    switch (qtKey) {
        case Qt::Key_Backspace:
            return 8;
        case Qt::Key_Tab:
            return 9;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return 13;
        case Qt::Key_Shift:
            return 16;
        case Qt::Key_Control:
            return 17;
        case Qt::Key_Alt:
            return 18;
        case Qt::Key_Pause:
            return 19;
        case Qt::Key_CapsLock:
            return 20;
        case Qt::Key_Escape:
            return 27;
        case Qt::Key_Space:
            return 32;
        case Qt::Key_PageUp:
            return 33;
        case Qt::Key_PageDown:
            return 34;
        case Qt::Key_End:
            return 35;
        case Qt::Key_Home:
            return 36;
        case Qt::Key_Left:
            return 37;
        case Qt::Key_Up:
            return 38;
        case Qt::Key_Right:
            return 39;
        case Qt::Key_Down:
            return 40;
        case Qt::Key_Insert:
            return 45;
        case Qt::Key_Delete:
            return 46;
        default:
            break;
    }
    // Anything else: a stable code above 255, where no key named above can have it.
    return WORD(0x100 + (unsigned(qtKey) & 0xFEFF));
}

// ---- Form ------------------------------------------------------------------------

namespace {

class FormWidget : public QWidget {
public:
    explicit FormWidget(TForm* form) : m_form(form) {}

    void LayoutClients() {
        for (QObject* child : children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            if (widget != nullptr && widget->property("toolkitAlignClient").toBool())
                widget->setGeometry(rect());
        }
    }

    TApplication* application = nullptr;  // set for the main form only

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (!m_form->OnKeyDown) {
            QWidget::keyPressEvent(event);
            return;
        }
        WORD key = toolkit::VirtualKeyFromQt(event->key());
        TShiftState shift = 0;
        if (event->modifiers() & Qt::ShiftModifier)
            shift |= ssShift;
        if (event->modifiers() & Qt::AltModifier)
            shift |= ssAlt;
        if (event->modifiers() & Qt::ControlModifier)
            shift |= ssCtrl;
        m_form->OnKeyDown(m_form, key, shift);
        event->accept();
    }

    void closeEvent(QCloseEvent* event) override {
        bool canClose = true;
        if (m_form->OnCloseQuery)
            m_form->OnCloseQuery(m_form, canClose);
        if (!canClose) {
            event->ignore();
            return;
        }
        event->accept();
        if (application != nullptr)
            application->Terminate();  // the main form: closing it ends the program
    }

    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        LayoutClients();
    }

private:
    TForm* m_form;
};

}  // namespace

struct TForm::Impl {
    QPointer<FormWidget> widget;
    TBorderStyle borderStyle = bsSizeable;
    int left = 0, top = 0;
    bool placed = false;
    bool doubleBuffered = false;

    void ApplyGeometry() {
        const int w = widget->width(), h = widget->height();
        if (borderStyle == bsDialog)
            widget->setFixedSize(w, h);
        if (placed)
            widget->setGeometry(left, top, w, h);  // places the client area, not the frame
        widget->LayoutClients();
    }
};

TForm::TForm(TComponent* Owner) : TComponent(Owner), FImpl(std::make_unique<Impl>()) {
    FImpl->widget = new FormWidget(this);
    FImpl->widget->setFocusPolicy(Qt::StrongFocus);
    FImpl->widget->resize(331, 200);
}

TForm::~TForm() {
    DestroyComponents();  // paint boxes before the window they live in
    delete FImpl->widget.data();
}

void TForm::SetBorderStyle(TBorderStyle Style) {
    FImpl->borderStyle = Style;
    QWidget* w = FImpl->widget;
    if (Style == bsDialog) {
        w->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::WindowSystemMenuHint | Qt::MSWindowsFixedSizeDialogHint);
        w->setFixedSize(w->size());
    } else {
        w->setWindowFlags(Qt::Window);
        w->setMinimumSize(0, 0);
        w->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
}

void TForm::SetCaption(const std::string& Caption) { FImpl->widget->setWindowTitle(QString::fromStdString(Caption)); }

void TForm::SetColor(TColor Color) {
    QWidget* w = FImpl->widget;
    QPalette palette = w->palette();
    palette.setColor(QPalette::Window, QColor(toolkit::ToQRgb(Color)));
    w->setPalette(palette);
    w->setAutoFillBackground(true);
}

void TForm::SetFontName(const std::string& Name) {
    QWidget* w = FImpl->widget;
    const QFont current = w->font();
    w->setFont(toolkit::ResolveFontName(Name, current.pixelSize() > 0 ? current.pixelSize() : 11, current.bold()));
}

void TForm::SetFontHeight(int Height) {
    QWidget* w = FImpl->widget;
    QFont font = w->font();
    if (Height < 0)
        font.setPixelSize(-Height);
    else if (Height > 0)
        font.setPixelSize(Height);  // cell height; close enough for a form's default font
    w->setFont(font);
}

void TForm::SetClientWidth(int Width) {
    QWidget* w = FImpl->widget;
    if (FImpl->borderStyle == bsDialog)
        w->setFixedWidth(std::max(Width, 0));
    w->resize(std::max(Width, 0), w->height());
    FImpl->ApplyGeometry();
}

void TForm::SetClientHeight(int Height) {
    QWidget* w = FImpl->widget;
    if (FImpl->borderStyle == bsDialog)
        w->setFixedHeight(std::max(Height, 0));
    w->resize(w->width(), std::max(Height, 0));
    FImpl->ApplyGeometry();
}

int TForm::ClientWidth() const { return FImpl->widget->width(); }
int TForm::ClientHeight() const { return FImpl->widget->height(); }

void TForm::SetLeft(int Left) {
    FImpl->left = Left;
    FImpl->placed = true;
    FImpl->ApplyGeometry();
}

void TForm::SetTop(int Top) {
    FImpl->top = Top;
    FImpl->placed = true;
    FImpl->ApplyGeometry();
}

// Qt paints every widget through its own back buffer already; the flag is kept
// for the program's sake.
void TForm::SetDoubleBuffered(bool On) { FImpl->doubleBuffered = On; }

HWND TForm::Handle() const { return FImpl->widget; }

void TForm::DoCreate() {
    if (OnCreate)
        OnCreate(this);
}

void TForm::Show() {
    QWidget* w = FImpl->widget;
    FImpl->ApplyGeometry();
    w->show();
    w->raise();
    w->activateWindow();
    w->setFocus(Qt::ActiveWindowFocusReason);
}

// ---- Paint box -----------------------------------------------------------------

struct TPaintBox::Impl {
    class Widget : public QWidget {
    public:
        Widget(TPaintBox* box, QWidget* parent) : QWidget(parent), m_box(box) {
            // Not opaque: Qt fills the window's background first, which is
            // what shows when OnPaint draws nothing.
            setAttribute(Qt::WA_OpaquePaintEvent, false);
        }

    protected:
        void paintEvent(QPaintEvent*) override {
            QPainter painter(this);
            // Picture pixels become whole device pixels on scaled screens.
            painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
            painter.setRenderHint(QPainter::Antialiasing, false);
            toolkit::PainterCanvas& canvas = m_box->FImpl->canvas;
            canvas.SetPainter(&painter);
            if (m_box->OnPaint)
                m_box->OnPaint(m_box);
            canvas.SetPainter(nullptr);
        }

    private:
        TPaintBox* m_box;
    };

    QPointer<Widget> widget;
    QPointer<QWidget> parent;
    TAlign align = alNone;
    toolkit::PainterCanvas canvas;
};

TPaintBox::TPaintBox(TForm* Parent) : TComponent(Parent), FImpl(std::make_unique<Impl>()) {
    FImpl->parent = Parent->Handle();
    FImpl->widget = new Impl::Widget(this, FImpl->parent);
    FImpl->widget->setFocusPolicy(Qt::NoFocus);
}

TPaintBox::~TPaintBox() { delete FImpl->widget.data(); }

void TPaintBox::SetAlign(TAlign Align) {
    FImpl->align = Align;
    if (FImpl->widget == nullptr)
        return;
    FImpl->widget->setProperty("toolkitAlignClient", Align == alClient);
    if (Align == alClient && FImpl->parent != nullptr)
        FImpl->widget->setGeometry(FImpl->parent->rect());
}

// The parent's client size for alClient even before the window is shown, when
// Qt has not yet delivered the resize.
int TPaintBox::Width() const {
    if (FImpl->align == alClient && FImpl->parent != nullptr)
        return FImpl->parent->width();
    return FImpl->widget != nullptr ? FImpl->widget->width() : 0;
}

int TPaintBox::Height() const {
    if (FImpl->align == alClient && FImpl->parent != nullptr)
        return FImpl->parent->height();
    return FImpl->widget != nullptr ? FImpl->widget->height() : 0;
}

TCanvas* TPaintBox::Canvas() { return &FImpl->canvas; }

void TPaintBox::Refresh() {
    if (FImpl->widget != nullptr)
        FImpl->widget->repaint();
}

// ---- Painter canvas ------------------------------------------------------------

namespace toolkit {

void PainterCanvas::FillRect(const TRect& r) {
    if (m_painter == nullptr)
        return;
    m_painter->fillRect(QRect(QPoint(r.Left, r.Top), QPoint(r.Right - 1, r.Bottom - 1)).normalized(),
                        QColor(ToQRgb(FBrush.Color)));
}

void PainterCanvas::LineTo(int X, int Y) {
    if (m_painter != nullptr) {
        const QColor colour(ToQRgb(FPen.Color));
        const QPaintDevice* device = m_painter->device();
        RasterLine(FPenX, FPenY, X, Y, device->width(), device->height(),
                   [&](int x, int y) { m_painter->fillRect(x, y, 1, 1, colour); });
    }
    FPenX = X;
    FPenY = Y;
}

void PainterCanvas::TextOut(int X, int Y, const std::string& Text) {
    if (m_painter == nullptr)
        return;
    const QString text = QString::fromUtf8(Text.data(), qsizetype(Text.size()));
    const QFont font = ResolveFont(FFont);
    m_painter->setFont(font);
    const QFontMetrics metrics = m_painter->fontMetrics();
    if (BkMode != TRANSPARENT)
        m_painter->fillRect(X, Y, metrics.horizontalAdvance(text), metrics.height(), QColor(ToQRgb(FBrush.Color)));
    m_painter->setPen(QColor(ToQRgb(FFont.Color)));
    m_painter->drawText(X, Y + metrics.ascent(), text);
}

void PainterCanvas::Draw(int X, int Y, TBitmap* Bitmap) {
    if (m_painter == nullptr || Bitmap == nullptr)
        return;
    // Not smoothed: on a scaled screen every bitmap pixel covers whole device pixels.
    m_painter->drawImage(QPoint(X, Y), Bitmap->GetImpl()->image);
}

}  // namespace toolkit

// ---- Timer -----------------------------------------------------------------------

struct TTimer::Impl {
    QTimer timer;
};

TTimer::TTimer(TComponent* Owner) : TComponent(Owner), FImpl(std::make_unique<Impl>()) {
    // 20 ms ticks must stay 20 ms: a coarse timer may be off by 5%.
    FImpl->timer.setTimerType(Qt::PreciseTimer);
    FImpl->timer.setInterval(1000);
    QObject::connect(&FImpl->timer, &QTimer::timeout, [this] {
        if (OnTimer)
            OnTimer(this);
    });
}

TTimer::~TTimer() = default;

void TTimer::SetInterval(unsigned Milliseconds) { FImpl->timer.setInterval(int(std::min(Milliseconds, 0x7FFFFFFFu))); }

void TTimer::SetEnabled(bool Enabled) {
    if (Enabled == FImpl->timer.isActive())
        return;
    if (Enabled)
        FImpl->timer.start();
    else
        FImpl->timer.stop();
}

bool TTimer::Enabled() const { return FImpl->timer.isActive(); }

// ---- Application -----------------------------------------------------------------

namespace {
int g_argc = 0;
char** g_argv = nullptr;
int g_defaultArgc = 1;
char g_defaultName[] = "quavern";
char* g_defaultArgv[] = {g_defaultName, nullptr};

// The program's icon, for its every window: the icon theme's icon of the
// program's name, which is the name its desktop entry gives the desktop (and
// the one an icon theme may restyle), where a theme holds it; otherwise the
// images the program carries in its resources under :/icon (run from its
// build folder, or installed where no theme has it). The program's name is
// its file's, as Qt reads it from argv[0].
QIcon ProgramIcon() {
    QIcon carried;
    const QDir images(QStringLiteral(":/icon"));
    for (const QString& name : images.entryList(QDir::Files))
        carried.addFile(images.filePath(name));
    return QIcon::fromTheme(QCoreApplication::applicationName(), carried);
}

// Qt ends the process with abort() when no platform plugin can start (no X
// display, and no Wayland display or no Qt Wayland platform to reach it):
// status 134 and a core dump, with a message that blames the installation.
// While the application object is made, that one failure is said plainly
// instead, and the program ends with status 1. (Qt itself already tries X11
// where Wayland fails.)
QtMessageHandler g_qtHandler = nullptr;

void StartupMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg || !message.contains(QLatin1String("no Qt platform plugin could be initialized"))) {
        // Qt's own handler (whatever it does, Qt ends the process after a fatal message).
        if (g_qtHandler != nullptr)
            g_qtHandler(type, context, message);
        else
            std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        return;
    }
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    const char* why = wayland && x11 ? "Qt can use neither the Wayland display (that needs Qt's Wayland platform, "
                                       "the package qt6-wayland) nor the X display that DISPLAY names"
                      : wayland      ? "Qt cannot use the Wayland display (that needs Qt's Wayland platform, the "
                                       "package qt6-wayland), and no X display is named (DISPLAY) to use instead"
                      : x11          ? "the X display that DISPLAY names does not answer"
                                     : "no display is named (neither WAYLAND_DISPLAY nor DISPLAY is set)";
    std::fprintf(stderr, "quavern: cannot open a window: %s.\n", why);
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace

struct TApplication::Impl {
    std::unique_ptr<QApplication> app;  // only when this object made it
    TForm* mainForm = nullptr;
    std::atomic<bool> terminated{false};
    bool running = false;
};

TApplication::TApplication() : TComponent(nullptr), FImpl(std::make_unique<Impl>()) {
    if (Application == nullptr)
        Application = this;
}

TApplication::~TApplication() {
    if (Application == this)
        Application = nullptr;
    FImpl->mainForm = nullptr;
    // Owned forms hold QWidgets, which need the QApplication: free them first.
    DestroyComponents();
    FImpl->app.reset();
}

void TApplication::InitializeArgs(int* argc, char** argv) {
    g_argc = argc != nullptr ? *argc : 0;
    g_argv = argv;
}

void TApplication::Initialize() {
    if (QApplication::instance() != nullptr)
        return;
    static int* argc = nullptr;
    if (g_argv != nullptr && g_argc > 0)
        argc = &g_argc;
    else {
        argc = &g_defaultArgc;
        g_argv = g_defaultArgv;
    }
    g_qtHandler = qInstallMessageHandler(StartupMessages);
    FImpl->app = std::make_unique<QApplication>(*argc, g_argv);
    qInstallMessageHandler(g_qtHandler);
    toolkit::KeepFixedSizesOnWayland();
    // Closing the main form ends the program; other windows (message boxes) do not.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(ProgramIcon());
}

void TApplication::AdoptForm(TForm* Form) {
    if (FImpl->mainForm == nullptr) {
        FImpl->mainForm = Form;
        if (auto* w = dynamic_cast<FormWidget*>(Form->Handle()))
            w->application = this;
    }
}

void TApplication::Run() {
    // Qt drops a quit asked before its loop runs; a request from FormCreate must
    // still end the program, before anything is shown.
    if (FImpl->terminated.load() || QApplication::instance() == nullptr)
        return;
    if (FImpl->mainForm != nullptr)
        FImpl->mainForm->Show();
    FImpl->running = true;
    if (!FImpl->terminated.load())
        QApplication::exec();
    FImpl->running = false;
}

void TApplication::Terminate() {
    FImpl->terminated.store(true);
    // Only a running loop is told; before it runs, Run sees the flag. (Telling
    // Qt earlier would also make every later modal dialog return at once.)
    if (FImpl->running && QCoreApplication::instance() != nullptr)
        QCoreApplication::exit(0);  // leaves every running event loop
}

bool TApplication::Terminated() const { return FImpl->terminated.load(); }
