/*
 * Feeds the AVI reader with clips built byte by byte, and with the animation found in the data
 * folder, and checks the decoded pixels. MakeAvi nests the output of Chunk and List into a
 * complete RIFF file, so a test chooses only size, depth, compression, frames and palette. Good
 * input must decode to exact 0xffRRGGBB values with the top row first. Broken input must give an
 * empty clip, and randomly damaged input must at least keep each frame's size in step with the
 * clip's.
 */
#include "AviReader.h"

#include <QFile>
#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace {

// Appends the value lowest byte first, as RIFF stores numbers: 40 becomes 28 00 00 00. The shift
// binds tighter than the mask, so each turn isolates one byte.
void Put32(QByteArray &out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out += char(v >> (8 * i) & 0xff);
}

void Put16(QByteArray &out, quint16 v)
{
    out += char(v & 0xff);
    out += char(v >> 8);
}

// The size field holds the unpadded length, while the data itself is padded to an even count. Five
// bytes of data give a size of 5 followed by six bytes, and a reader has to step over the extra
// one to find the next chunk.
QByteArray Chunk(const QByteArray &id, const QByteArray &data)
{
    QByteArray out = id;
    Put32(out, quint32(data.size()));
    out += data;
    if (data.size() % 2)
        out += '\0';
    return out;
}

// The size covers the four-byte type as well as the data, hence the 4 added. No padding is needed
// here because the data consists of chunks that Chunk has already made even.
QByteArray List(const QByteArray &kind, const QByteArray &type, const QByteArray &data)
{
    QByteArray out = kind;
    Put32(out, quint32(data.size() + 4));
    return out + type + data;
}

// A clip of one video stream as a writer of simple animations makes it.
QByteArray MakeAvi(int width, int height, int bitCount, quint32 compression,
                   const QList<QByteArray> &frames, const QList<quint32> &palette = {})
{
    QByteArray avih;
    // The leading 100000 is the frame time in microseconds, which agrees with the rate of 10 over
    // a scale of 1 in the stream header below.
    for (quint32 v : {100000u, 0u, 0u, 0x10u, quint32(frames.size()), 0u, 1u, 0u, quint32(width),
                      quint32(height), 0u, 0u, 0u, 0u})
        Put32(avih, v);
    QByteArray strh = "vidsmrle";
    for (quint32 v : {0u, 0u, 0u, 1u, 10u, 0u, quint32(frames.size()), 0u, 0u, 0u, 0u, 0u})
        Put32(strh, v);
    QByteArray strf;
    Put32(strf, 40);
    Put32(strf, quint32(width));
    Put32(strf, quint32(height));
    Put16(strf, 1);
    Put16(strf, quint16(bitCount));
    Put32(strf, compression);
    // The fourth value is the number of palette entries that follow the 40-byte header. It must
    // match the loop below, since the reader has no other mark of where the palette ends.
    for (quint32 v : {0u, 0u, 0u, quint32(palette.size()), 0u})
        Put32(strf, v);
    for (quint32 colour : palette)
        Put32(strf, colour);
    const QByteArray strl = List("LIST", "strl", Chunk("strh", strh) + Chunk("strf", strf));
    QByteArray movi;
    for (const QByteArray &frame : frames)
        movi += Chunk("00dc", frame);
    const QByteArray body =
        List("LIST", "hdrl", Chunk("avih", avih) + strl) + List("LIST", "movi", movi);
    // The blank in the form type matters: types and ids take exactly four bytes, and a shorter one
    // would shift everything after it.
    return List("RIFF", "AVI ", body);
}

// Gives an empty array when the file can't be opened, so a caller that needs the content has to
// check for that itself.
QByteArray ShippedClip()
{
    QFile file(ORVEL_DATA_DIR "/logo.avi");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(AviReader, ReadsTheShippedAnimation)
{
    const TAviClip clip = ReadAviFile(ORVEL_DATA_DIR "/logo.avi");
    // Stops the test on a wrong count, because frames 0 and 12 are indexed below.
    ASSERT_EQ(clip.Frames.size(), 24);
    EXPECT_EQ(clip.Width, 80);
    EXPECT_EQ(clip.Height, 36);
    EXPECT_DOUBLE_EQ(clip.FramesPerSecond, 12);
    // The corner is the window's own colour; the flying page makes every frame different.
    EXPECT_EQ(clip.Frames[0].Pixels[0], 0xffd7e8ffu);
    EXPECT_NE(clip.Frames[0].Pixels, clip.Frames[12].Pixels);
    for (const TAviFrame &frame : clip.Frames)
        EXPECT_EQ(frame.Pixels.size(), 80 * 36);
}

TEST(AviReader, DecodesUncompressedRowsBottomUp)
{
    // Two rows of 2 pixels, 24 bits, each row padded to 8 bytes; the bottom row comes first.
    const QByteArray bottom = QByteArray::fromHex("0000ff00ff000000");
    // Pixels are stored blue, green, red. This row is therefore blue and white, and the bottom one
    // red and green, which gives the expected order blue, white, red, green once the rows are
    // turned over.
    const QByteArray top = QByteArray::fromHex("ff0000ffffff0000");
    const TAviClip clip = ReadAvi(MakeAvi(2, 2, 24, 0, {bottom + top}));
    ASSERT_EQ(clip.Frames.size(), 1);
    EXPECT_EQ(clip.Frames[0].Pixels,
              (QList<quint32>{0xff0000ff, 0xffffffff, 0xffff0000, 0xff00ff00}));
    EXPECT_DOUBLE_EQ(clip.FramesPerSecond, 10);

    // One byte per pixel is an index into the palette: 01 00 gives the second colour, then the
    // first. The two remaining zeros only pad the row to four bytes.
    const TAviClip paletted =
        ReadAvi(MakeAvi(2, 1, 8, 0, {QByteArray::fromHex("01000000")}, {0x112233, 0x445566}));
    ASSERT_EQ(paletted.Frames.size(), 1);
    EXPECT_EQ(paletted.Frames[0].Pixels, (QList<quint32>{0xff445566, 0xff112233}));
}

TEST(AviReader, RleFramesDrawOverThePreviousOne)
{
    const QList<quint32> palette{0x000000, 0xff0000, 0x00ff00};
    // 4 by 2: a run of four 1s on each row; then a frame that skips one pixel with a delta and
    // writes two 2s in absolute mode, padded to a word.
    const QByteArray first = QByteArray::fromHex("0401"
                                                 "0000"
                                                 "0401"
                                                 "0001");
    // 00 02 01 00 moves one pixel right and no rows up. 00 03 announces three literal pixels, 02
    // 02 02, and the 00 after them evens out the odd count. 00 01 ends the picture. Only the
    // bottom row changes, to red and three greens, which are the last four pixels of the expected
    // list.
    const QByteArray second = QByteArray::fromHex("00020100"
                                                  "0003020202"
                                                  "00"
                                                  "0001");
    const TAviClip clip = ReadAvi(MakeAvi(4, 2, 8, 1, {first, second, {}}, palette));
    ASSERT_EQ(clip.Frames.size(), 3);
    const quint32 red = 0xffff0000;
    const quint32 green = 0xff00ff00;
    EXPECT_EQ(clip.Frames[0].Pixels, QList<quint32>(8, red));
    EXPECT_EQ(clip.Frames[1].Pixels,
              (QList<quint32>{red, red, red, red, red, green, green, green}));
    EXPECT_EQ(clip.Frames[2].Pixels, clip.Frames[1].Pixels) << "an empty chunk repeats";
}

TEST(AviReader, BrokenFilesGiveAnEmptyClip)
{
    const QByteArray shipped = ShippedClip();
    // The cases below are cut from these bytes, and with an empty array the loop over shortened
    // files would not run at all.
    ASSERT_FALSE(shipped.isEmpty());
    const QByteArray pixels(8, '\0');
    // Each entry spoils one thing the reader must check. For example, 05 01 draws five pixels into
    // a row of two, 00 08 01 promises eight literal pixels but carries one, and 00 02 05 05 moves
    // five columns and five rows away in a picture of 2 by 1 before drawing.
    struct
    {
        const char *what;
        QByteArray bytes;
    } const cases[] = {
        {"empty", {}},
        {"not RIFF", "RIFX" + shipped.mid(4)},
        {"not AVI", shipped.left(8) + "WAVE" + shipped.mid(12)},
        {"JPEG frames", MakeAvi(2, 2, 24, 0x47504a4d, {pixels})},
        {"16-bit RLE", MakeAvi(2, 2, 16, 1, {pixels})},
        {"no frames", MakeAvi(2, 2, 24, 0, {})},
        {"frame too short", MakeAvi(2, 2, 24, 0, {pixels.left(5)})},
        {"zero width", MakeAvi(0, 2, 24, 0, {pixels})},
        {"huge picture", MakeAvi(100000, 100000, 8, 1, {"\0\1"})},
        {"run past the picture", MakeAvi(2, 1, 8, 1, {QByteArray::fromHex("0501")}, {0})},
        {"absolute run past the data", MakeAvi(4, 1, 8, 1, {QByteArray::fromHex("000801")}, {0})},
        {"delta past the picture", MakeAvi(2, 1, 8, 1, {QByteArray::fromHex("000205050101")}, {0})},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(ReadAvi(c.bytes).IsEmpty()) << c.what;

    // Cut anywhere, the file is refused as a whole rather than read past its end.
    for (qsizetype length = 0; length < shipped.size(); length += 331)
        EXPECT_TRUE(ReadAvi(shipped.left(length)).IsEmpty()) << "cut at " << length;
    EXPECT_TRUE(ReadAviFile("/no/such/file.avi").IsEmpty());
}

TEST(AviReader, RandomDamageNeverCrashes)
{
    const QByteArray shipped = ShippedClip();
    // The fixed seed repeats the same damage on each run, so the round number printed by a failure
    // is enough to reproduce it.
    QRandomGenerator random(20261220);
    for (int round = 0; round < 200; ++round) {
        QByteArray damaged = shipped;
        for (int i = 0; i < 8; ++i)
            damaged[random.bounded(int(damaged.size()))] = char(random.bounded(256));
        // Damage may hit only pixel data and leave a readable clip, so neither an empty nor a
        // filled result is demanded. An empty clip simply skips the loop.
        const TAviClip clip = ReadAvi(damaged);
        for (const TAviFrame &frame : clip.Frames)
            ASSERT_EQ(frame.Pixels.size(), qsizetype(clip.Width) * clip.Height) << round;
    }
}

} // namespace
