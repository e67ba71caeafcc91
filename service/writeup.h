#pragma once
// How the local service writes a transcript up: a style per application, the output script,
// "send it" at the end turned into a request to press Enter, and the words counted.

#include <QString>

namespace pelmar::service {

struct WriteUp {
    QString text;
    QString raw;
    QString style;
    int words = 0;
    bool submit = false;
};

// `style`: verbatim, clean, casual, formal or prompt (anything else: clean).
// `selection`: in command mode, the selected text the spoken command applies to.
WriteUp writeUp(const QString& transcript, const QString& style, bool voiceSend, const QString& selection = QString());

int countWords(const QString& text);

// The text in the output script: "devanagari" writes the words in Hindi script; "as-spoken"
// and "english" leave them as the recogniser heard them (it hears English only).
QString writeOut(const QString& text, const QString& output);

}  // namespace pelmar::service
