#pragma once
#include "TGUIWindow.h"

// Shows the hosted window in a modal session on the main thread and returns
// when the session has ended. *hostedWindow must stay valid and unchanged
// until then. The caller sets the result code to 0 before the call and reads
// it afterwards.
void GalleryEngineStartMetalWindow(TGUIWindow** hostedWindow);
