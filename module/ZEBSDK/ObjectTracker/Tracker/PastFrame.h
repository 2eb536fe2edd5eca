#pragma once
// A frame stored before the current one, as the trackers' catchUp() takes
// it: its id and the picture the tracker reads (the image and QR-code
// trackers a shared pyramid, the CAD tracker a grey image).

#include "ZEBSDK/Records/TaggedId.h"

namespace ZEBSDK {

template <typename Picture>
struct PastFrame {
  TaggedId frameId = TaggedId::none();
  Picture picture;
};

}  // namespace ZEBSDK
