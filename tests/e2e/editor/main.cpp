// A small text window for the end-to-end tests: it takes the focus, and after every change
// writes its whole text to the file named on the command line.
//   pelmar-test-editor TITLE OUTPUT [--text INITIAL --select-all] [--deaf]
// With --deaf it shows a plain window that ignores every key (a target that never pastes).
//   pelmar-test-editor --watch-clipboard OUTPUT
// behaves as a clipboard manager: it reads every new clipboard text at once and appends it,
// one per line, to OUTPUT.

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QPlainTextEdit>
#include <QWidget>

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
