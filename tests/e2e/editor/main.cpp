// A small text window for the end-to-end tests: it takes the focus, and after every change
// writes its whole text to the file named on the command line.
//   pelmar-test-editor TITLE OUTPUT [--text INITIAL --select-all] [--deaf]
// With --deaf it shows a plain window that ignores every key (a target that never pastes);
// with --copy-late MS its copy keystroke copies only MS milliseconds later (a busy program).
//   pelmar-test-editor --watch-clipboard OUTPUT
// behaves as a clipboard manager: it reads every new clipboard text at once and appends it,
// one per line, to OUTPUT.
//   pelmar-test-editor --slow-clipboard TEXT MS
// puts TEXT on the clipboard and answers every read of it only after MS milliseconds.

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QKeyEvent>
#include <QMimeData>
#include <QThread>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWidget>

namespace {

// Text whose every read keeps the reader waiting, as a busy program's would.
class SlowText : public QMimeData {
public:
    SlowText(QString text, unsigned long ms) : m_ms(ms) { setText(std::move(text)); }

protected:
    QVariant retrieveData(const QString& type, QMetaType preferred) const override
    {
        QThread::msleep(m_ms);
        return QMimeData::retrieveData(type, preferred);
    }

private:
    unsigned long m_ms;
};

// An editor whose copy keystroke copies late, as a program busy elsewhere answers it.
class LateCopyEdit : public QPlainTextEdit {
public:
    explicit LateCopyEdit(int lateMs) : m_lateMs(lateMs) {}

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (m_lateMs > 0 && event->matches(QKeySequence::Copy)) {
            QTimer::singleShot(m_lateMs, this, [this] { copy(); });
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
    }

private:
    int m_lateMs;
};

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) return 2;
    if (args[1] == QLatin1StringView("--watch-clipboard")) {
        const QString log = args[2];
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, [log] {
            QFile file(log);
            if (file.open(QIODevice::Append)) file.write(QGuiApplication::clipboard()->text().toUtf8() + "\n");
        });
        return app.exec();
    }
    if (args[1] == QLatin1StringView("--slow-clipboard") && args.size() >= 4) {
        QGuiApplication::clipboard()->setMimeData(new SlowText(args[2], args[3].toULong()));
        return app.exec();
    }
    const QString title = args[1];
    const QString output = args[2];
    QWidget* window = nullptr;
    if (args.contains(QStringLiteral("--deaf"))) {
        window = new QWidget();
    } else {
        const qsizetype lateAt = args.indexOf(QStringLiteral("--copy-late"));
        auto* editor = new LateCopyEdit(lateAt > 0 && lateAt + 1 < args.size() ? args[lateAt + 1].toInt() : 0);
        const qsizetype textAt = args.indexOf(QStringLiteral("--text"));
        if (textAt > 0 && textAt + 1 < args.size()) editor->setPlainText(args[textAt + 1]);
        if (args.contains(QStringLiteral("--select-all"))) editor->selectAll();
        QObject::connect(editor, &QPlainTextEdit::textChanged, editor, [editor, output] {
            QFile file(output);
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(editor->toPlainText().toUtf8());
        });
        window = editor;
    }
    window->setWindowTitle(title);
    window->resize(500, 300);
    window->show();
    window->activateWindow();
    return app.exec();
}
