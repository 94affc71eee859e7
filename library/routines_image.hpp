// The image codecs' routines: the platform codecs of system/codecs (png, jpeg, bmp, gif, tiff),
// registered under their objects' names ("PNG/encode", "PNG/decode", ...), and the webp codec's
// "WEBP/encode*" and "WEBP/decode".
#pragma once

namespace zem::library::routines_image {

// Adds the entries to the routine table (once per process).
void init();

}  // namespace zem::library::routines_image
