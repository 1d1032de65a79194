#pragma once

#include <QString>

// Names from clients and sites (report names, camera names) used in file and folder names.
namespace SafeNames {

// The name with path separators, NUL and the other control characters as '_': a part of a file
// name that can neither leave its folder nor start a new line in a listing.
QString withoutSeparators(const QString& name);

// One path component made from a name: path separators, NUL and the other control characters
// become '_', so the name can neither leave its folder nor start a new line in a listing; so do
// the dots of "..", and a leading dot (a hidden file); an empty name becomes "_". maxUtf8Bytes > 0
// bounds the length (whole characters only); file systems take 255 bytes at most.
QString component(const QString& name, int maxUtf8Bytes = -1);

} // namespace SafeNames
