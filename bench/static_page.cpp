// The start-up benchmark's anchor: the same browser engine showing a small static page in a
// frameless window of the pet window's size, shown once the page has loaded, as the pet window
// shows itself once its page is ready.
//   pelmar-bench-static-page

#include <QApplication>
#include <QWebEngineView>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWebEngineView view;
    view.setWindowTitle(QStringLiteral("Static Page"));
    view.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    view.resize(360, 410);
    QObject::connect(&view, &QWebEngineView::loadFinished, &view, [&view] { view.show(); });
    view.setHtml(QStringLiteral("<!doctype html><html><body style=\"margin:0;background:#1f1c19;color:#f5f0e8;"
                                "font-family:sans-serif\"><div style=\"padding:24px\"><h1>Static page</h1>"
                                "<p>The same engine, nothing to run.</p></div></body></html>"));
    return app.exec();
}
