#pragma once
// Pet artwork: sprite sheets of 192 × 208 pixel cells, eight to a row, one animation per row;
// a layout 1 sheet has 9 rows (1536 × 1872), a layout 2 sheet 11 rows (1536 × 2288). Sheets
// are WebP images. The service draws one for a pet in its palette, or takes one a user uploads.
//
// Thread rule: pure functions on values.

#include "pets.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <variant>

namespace pelmar::service {

constexpr int kCellWidth = 192;
constexpr int kCellHeight = 208;
constexpr int kSheetColumns = 8;
constexpr qsizetype kSheetLimit = 8 * 1024 * 1024;

// The layout version of a WebP sheet, or an error text when the bytes are not a WebP image of
// either layout's size.
std::variant<int, QString> sheetVersion(const QByteArray& webp);

// A sheet of `version` (1 or 2) with every animation drawn in `colours`, as WebP bytes; an
// error text when the image cannot be encoded.
std::variant<QByteArray, QString> drawSheet(int version, const PaletteColours& colours);

// A short text that changes whenever the sheet's bytes change.
QString sheetRevision(const QByteArray& webp);

}  // namespace pelmar::service
