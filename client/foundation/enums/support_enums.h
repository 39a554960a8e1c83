#pragma once
// Support screens: rich content types.
// Declaration order is the order of positions; wire texts are what the values are stored as.
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_ENUM(RichContentType, plainText, markdown, html);

}  // namespace kq
