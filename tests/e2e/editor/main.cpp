// A small text window for the end-to-end tests: it takes the focus, and after every change
// writes its whole text to the file named on the command line.
//   pelmar-test-editor TITLE OUTPUT [--text INITIAL --select-all] [--deaf]
// With --deaf it shows a plain window that ignores every key (a target that never pastes).
//   pelmar-test-editor --watch-clipboard OUTPUT
// behaves as a clipboard manager: it reads every new clipboard text at once and appends it,
// one per line, to OUTPUT.
//   pelmar-test-editor --slow-clipboard TEXT MS
// puts TEXT on the clipboard and answers every read of it only after MS milliseconds.

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QMimeData>
#include <QThread>
#include <QPlainTextEdit>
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
        auto* editor = new QPlainTextEdit();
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
