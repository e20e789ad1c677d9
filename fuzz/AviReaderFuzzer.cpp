// Any bytes as an AVI file: the reader gives an empty clip or whole frames of the stated size.

#include "AviReader.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const TAviClip clip = ReadAvi(BytesOf(data, size));
    if (qEnvironmentVariableIsSet("ORVEL_FUZZ_TRACE"))
        std::fprintf(stderr, "%dx%d, %d frames\n", clip.Width, clip.Height,
                     int(clip.Frames.size()));
    // An empty clip is an accepted result, so the size and pixel checks apply only to the others.
    if (clip.IsEmpty())
        return 0;
    if (clip.Width <= 0 || clip.Height <= 0 || clip.Width > 4096 || clip.Height > 4096)
        Fail("frame size out of range",
             QByteArray::number(clip.Width) + "x" + QByteArray::number(clip.Height));
    // Widening one factor first keeps the product out of int arithmetic; the largest accepted
    // frame, 4096 by 4096, has 16777216 pixels.
    const qsizetype pixels = qsizetype(clip.Width) * clip.Height;
    for (const TAviFrame &frame : clip.Frames) {
        if (frame.Pixels.size() != pixels)
            Fail("frame with the wrong pixel count", QByteArray::number(frame.Pixels.size()));
        for (const quint32 pixel : frame.Pixels) {
            // The top byte is the alpha: 0xff102030 shifted by 24 gives 0xff and passes,
            // 0x7f102030 gives 0x7f and fails.
            if ((pixel >> 24) != 0xff)
                Fail("pixel not opaque", QByteArray::number(pixel, 16));
        }
    }
    return 0;
}
