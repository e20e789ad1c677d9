/*
 * Turns the bytes of an AVI file into a clip of fully decoded 32-bit frames, each pixel held as
 * 0xAARRGGBB with the top byte opaque. The data is first split into nested chunks; the header list
 * then gives the picture format and stream number, and that number picks the frame chunks out of
 * the movie list. Each frame is decoded either as a plain bitmap or as RLE8, where a frame is
 * drawn over the colour indices left by the one before, so frames must be decoded in file order.
 * Failure at any step gives up the whole clip, and the caller gets a default-constructed one
 * rather than a partial result.
 */
#include "AviReader.h"

#include <QFile>

#include <cstring>
#include <optional>

namespace {

// Far more than any animation needs, so a hostile header cannot make us allocate gigabytes.
constexpr int MaxSide = 4096;
// Counts width times height times frames, since the side limit alone does not bound a long clip:
// at 4096 by 4096 this leaves room for four frames.
constexpr qint64 MaxDecodedPixels = 64 * 1024 * 1024;
constexpr qint64 MaxFileBytes = 256 * 1024 * 1024;

constexpr quint32 BiRgb = 0;
constexpr quint32 BiRle8 = 1;

struct TChunk
{
    QByteArray Id;
    QByteArray Data;
    // For "RIFF" and "LIST": the four-character list type, with Data after it.
    QByteArray ListType;
};

// Little-endian read that yields 0 when the four bytes are not all there. Callers rely on this: a
// short header field reads as 0 and meets the same checks as a stored 0.
quint32 U32(const QByteArray &data, qsizetype at)
{
    if (at < 0 || at + 4 > data.size())
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(data.constData() + at);
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

quint16 U16(const QByteArray &data, qsizetype at)
{
    if (at < 0 || at + 2 > data.size())
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(data.constData() + at);
    return quint16(p[0] | p[1] << 8);
}

// The chunks one after another; empty when one claims more bytes than there are.
std::optional<QList<TChunk>> SplitChunks(const QByteArray &data)
{
    // An empty input gives an empty list, which is a success and differs from nullopt. Fewer than
    // eight bytes left at the end are ignored, as they cannot hold an id and a size.
    QList<TChunk> chunks;
    qsizetype at = 0;
    while (at + 8 <= data.size()) {
        const QByteArray id = data.mid(at, 4);
        // Held in 64 bits so that a size near the 32-bit maximum neither turns negative nor wraps
        // in the bounds check below.
        const qint64 size = U32(data, at + 4);
        if (at + 8 + size > data.size())
            return std::nullopt;
        TChunk chunk{id, data.mid(at + 8, size), {}};
        if (id == "RIFF" || id == "LIST") {
            if (size < 4)
                return std::nullopt;
            // The type counts towards the chunk's size but is not a child, so it is cut off here
            // and Data can go straight back into SplitChunks.
            chunk.ListType = chunk.Data.left(4);
            chunk.Data = chunk.Data.mid(4);
        }
        chunks.append(chunk);
        // Chunks are padded to an even length.
        at += 8 + size + (size & 1);
    }
    return chunks;
}

struct TVideoFormat
{
    // Stays -1 until a video stream is found; DecodeClip refuses a negative number.
    int StreamNumber = -1;
    quint32 Scale = 0;
    quint32 Rate = 0;
    quint32 MicroSecondsPerFrame = 0;
    int Width = 0;
    int Height = 0;
    // Set when the stored height is positive; Height itself is always kept positive.
    bool BottomUp = true;
    int BitCount = 0;
    quint32 Compression = 0;
    QList<quint32> Palette;
};

QList<quint32> ReadPalette(const QByteArray &strf, quint32 headerSize, int bitCount)
{
    // A count of 0 stands for the full table, and a larger one is cut to what an 8-bit index can
    // reach.
    quint32 colours = U32(strf, 32);
    if (colours == 0 || colours > 256)
        colours = 256;
    // The list always has 256 entries, so any byte is a valid index; colours the file does not
    // supply stay opaque black.
    QList<quint32> palette(256, 0xff000000);
    if (bitCount != 8)
        return palette;
    for (quint32 i = 0; i < colours; ++i) {
        // The table follows the header, whose length may exceed 40: with a header of 40, entry 3
        // is at byte 52.
        const qsizetype at = qsizetype(headerSize + 4 * i);
        if (at + 4 > strf.size())
            break;
        const auto *p = reinterpret_cast<const unsigned char *>(strf.constData() + at);
        // Entries are stored blue, green, red; the fourth byte is ignored and alpha is forced to
        // opaque.
        palette[i] = 0xff000000 | quint32(p[2]) << 16 | quint32(p[1]) << 8 | p[0];
    }
    return palette;
}

bool ReadBitmapHeader(const QByteArray &strf, TVideoFormat &format)
{
    const quint32 headerSize = U32(strf, 0);
    if (headerSize < 40 || strf.size() < 40)
        return false;
    const auto width = qint32(U32(strf, 4));
    const auto height = qint32(U32(strf, 8));
    format.BitCount = U16(strf, 14);
    format.Compression = U32(strf, 16);
    // The range check comes before the sign is dropped below, so negating the height cannot
    // overflow.
    if (width <= 0 || width > MaxSide || height == 0 || height < -MaxSide || height > MaxSide)
        return false;
    format.Width = width;
    format.Height = height < 0 ? -height : height;
    format.BottomUp = height > 0;
    format.Palette = ReadPalette(strf, headerSize, format.BitCount);
    // DecodeRle8 writes its first row at the bottom of the picture, so only bottom-up RLE8 is
    // accepted.
    if (format.Compression == BiRle8)
        return format.BitCount == 8 && format.BottomUp;
    if (format.Compression != BiRgb)
        return false;
    return format.BitCount == 8 || format.BitCount == 16 || format.BitCount == 24 ||
           format.BitCount == 32;
}

// The first video stream of the header list, counting streams from 0 as the frame chunks do.
bool ReadHeaderList(const QByteArray &hdrl, TVideoFormat &format)
{
    const auto chunks = SplitChunks(hdrl);
    if (!chunks)
        return false;
    int streamNumber = 0;
    for (const TChunk &chunk : *chunks) {
        if (chunk.Id == "avih") {
            format.MicroSecondsPerFrame = U32(chunk.Data, 0);
            continue;
        }
        if (chunk.Id != "LIST" || chunk.ListType != "strl")
            continue;
        const auto stream = SplitChunks(chunk.Data);
        if (!stream)
            return false;
        QByteArray strh;
        QByteArray strf;
        for (const TChunk &part : *stream) {
            if (part.Id == "strh")
                strh = part.Data;
            else if (part.Id == "strf")
                strf = part.Data;
        }
        // The first video stream decides the result: if its format is not supported, later streams
        // are not tried.
        if (strh.left(4) == "vids") {
            format.StreamNumber = streamNumber;
            format.Scale = U32(strh, 20);
            format.Rate = U32(strh, 24);
            return ReadBitmapHeader(strf, format);
        }
        // Streams of other kinds count too, or the number would not match the one in the frame
        // chunk ids.
        ++streamNumber;
    }
    return false;
}

// Draws an RLE8 frame over the colour indices of the previous one, bottom row first. False for
// a code that runs past the picture or the data.
bool DecodeRle8(const QByteArray &data, int width, int height, QByteArray &indices)
{
    const auto *p = reinterpret_cast<const unsigned char *>(data.constData());
    const qsizetype size = data.size();
    qsizetype at = 0;
    int x = 0;
    int y = 0;
    // Bounds are checked at the write, not at the move, so x may rest at the width after a full
    // row until an end-of-line code resets it.
    const auto put = [&](unsigned char index) {
        if (x >= width || y >= height)
            return false;
        indices[qsizetype(height - 1 - y) * width + x] = char(index);
        ++x;
        return true;
    };
    // Codes come in byte pairs: 3, 7 writes index 7 three times, while a first byte of 0 makes the
    // second an escape or, from 3 up, a count of literal indices. Data that stops without an end
    // code is accepted.
    while (at + 1 < size) {
        const unsigned char count = p[at];
        const unsigned char value = p[at + 1];
        at += 2;
        if (count > 0) {
            for (int i = 0; i < count; ++i) {
                if (!put(value))
                    return false;
            }
        } else if (value == 0) {
            x = 0;
            ++y;
        } else if (value == 1) {
            return true;
        } else if (value == 2) {
            if (at + 1 >= size)
                return false;
            // The skipped pixels are not touched and keep the previous frame's indices.
            x += p[at];
            y += p[at + 1];
            at += 2;
        } else {
            if (at + value > size)
                return false;
            for (int i = 0; i < value; ++i) {
                if (!put(p[at + i]))
                    return false;
            }
            // Absolute runs are padded to a whole 16-bit word.
            at += value + (value & 1);
        }
    }
    return true;
}

quint32 DibPixel(const unsigned char *row, int x, const TVideoFormat &format)
{
    switch (format.BitCount) {
    case 8:
        return format.Palette[row[x]];
    case 16: {
        const quint16 v = quint16(row[2 * x] | row[2 * x + 1] << 8);
        // Widens five bits to eight by repeating the high bits at the bottom, so 31 becomes 255
        // and 16 becomes 132.
        const auto five = [](int bits) { return quint32(bits << 3 | bits >> 2); };
        return 0xff000000 | five(v >> 10 & 31) << 16 | five(v >> 5 & 31) << 8 | five(v & 31);
    }
    case 24:
        return 0xff000000 | quint32(row[3 * x + 2]) << 16 | quint32(row[3 * x + 1]) << 8 |
               row[3 * x];
    default:
        return 0xff000000 | quint32(row[4 * x + 2]) << 16 | quint32(row[4 * x + 1]) << 8 |
               row[4 * x];
    }
}

std::optional<TAviFrame> DecodeDib(const QByteArray &data, const TVideoFormat &format)
{
    // Rows are padded to whole 32-bit words: 5 pixels of 24 bits take 15 bytes and are stored in
    // 16.
    const qsizetype stride = ((qsizetype(format.Width) * format.BitCount + 31) / 32) * 4;
    if (data.size() < stride * format.Height)
        return std::nullopt;
    TAviFrame frame;
    frame.Pixels.resize(qsizetype(format.Width) * format.Height);
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
    for (int y = 0; y < format.Height; ++y) {
        const int sourceRow = format.BottomUp ? format.Height - 1 - y : y;
        const unsigned char *row = bytes + sourceRow * stride;
        for (int x = 0; x < format.Width; ++x)
            frame.Pixels[qsizetype(y) * format.Width + x] = DibPixel(row, x, format);
    }
    return frame;
}

TAviFrame PaletteFrame(const QByteArray &indices, const TVideoFormat &format)
{
    TAviFrame frame;
    frame.Pixels.resize(indices.size());
    for (qsizetype i = 0; i < indices.size(); ++i)
        frame.Pixels[i] = format.Palette[static_cast<unsigned char>(indices[i])];
    return frame;
}

// Frame chunks of the stream, in order; "LIST rec " groups are looked into.
bool CollectFrameData(const QByteArray &movi, const QByteArray &dataId, const QByteArray &rleId,
                      QList<QByteArray> &frames)
{
    const auto chunks = SplitChunks(movi);
    if (!chunks)
        return false;
    for (const TChunk &chunk : *chunks) {
        if (chunk.Id == "LIST" && chunk.ListType == "rec ") {
            if (!CollectFrameData(chunk.Data, dataId, rleId, frames))
                return false;
        } else if (chunk.Id == dataId || chunk.Id == rleId) {
            frames.append(chunk.Data);
        }
    }
    return true;
}

double FrameRate(const TVideoFormat &format)
{
    // The stream's own rate comes first, such as 30000 / 1001 for about 29.97; then the main
    // header's frame time, then a fixed 15. The zero checks also keep the divisions valid.
    if (format.Scale > 0 && format.Rate > 0)
        return double(format.Rate) / format.Scale;
    if (format.MicroSecondsPerFrame > 0)
        return 1e6 / format.MicroSecondsPerFrame;
    return 15;
}

std::optional<TAviClip> DecodeClip(const QByteArray &bytes)
{
    const auto top = SplitChunks(bytes);
    if (!top || top->isEmpty() || top->first().Id != "RIFF" || top->first().ListType != "AVI ")
        return std::nullopt;
    const auto body = SplitChunks(top->first().Data);
    if (!body)
        return std::nullopt;
    TVideoFormat format;
    QByteArray movi;
    bool haveHeader = false;
    for (const TChunk &chunk : *body) {
        if (chunk.Id == "LIST" && chunk.ListType == "hdrl")
            haveHeader = ReadHeaderList(chunk.Data, format);
        else if (chunk.Id == "LIST" && chunk.ListType == "movi")
            movi = chunk.Data;
    }
    // The chunk ids have just two digits for the stream, so a number over 99 cannot be matched.
    if (!haveHeader || format.StreamNumber < 0 || format.StreamNumber > 99)
        return std::nullopt;
    // Stream 1 gives "01db" and "01dc". Both are collected whatever the compression, which alone
    // selects the decoder later.
    const QByteArray number = QByteArray::number(format.StreamNumber).rightJustified(2, '0');
    QList<QByteArray> frameData;
    if (!CollectFrameData(movi, number + "db", number + "dc", frameData) || frameData.isEmpty())
        return std::nullopt;
    // Checked before any frame is decoded; empty chunks count as well, since each becomes a full
    // frame.
    if (qint64(frameData.size()) * format.Width * format.Height > MaxDecodedPixels)
        return std::nullopt;

    TAviClip clip;
    clip.Width = format.Width;
    clip.Height = format.Height;
    clip.FramesPerSecond = FrameRate(format);
    // Lives outside the loop because each RLE8 frame changes only some of it; the first is drawn
    // over index 0.
    QByteArray indices(qsizetype(format.Width) * format.Height, '\0');
    for (const QByteArray &data : frameData) {
        // An empty chunk repeats the frame before it.
        if (data.isEmpty() && !clip.Frames.isEmpty()) {
            clip.Frames.append(clip.Frames.last());
            continue;
        }
        if (format.Compression == BiRle8) {
            if (!DecodeRle8(data, format.Width, format.Height, indices))
                return std::nullopt;
            clip.Frames.append(PaletteFrame(indices, format));
        } else {
            const auto frame = DecodeDib(data, format);
            if (!frame)
                return std::nullopt;
            clip.Frames.append(*frame);
        }
    }
    return clip;
}

} // namespace

TAviClip ReadAvi(const QByteArray &bytes)
{
    return DecodeClip(bytes).value_or(TAviClip{});
}

TAviClip ReadAviFile(const QString &path)
{
    QFile file(path);
    // The size is tested before reading, so an oversized file is never loaded into memory.
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxFileBytes)
        return {};
    return ReadAvi(file.readAll());
}
