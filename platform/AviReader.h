#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One decoded picture of a clip: Width * Height pixels as 0xffRRGGBB, top row first.
struct TAviFrame
{
    QList<quint32> Pixels;
};

// The frames of the first video stream of an AVI file and the rate to show them at.
struct TAviClip
{
    int Width = 0;
    int Height = 0;
    double FramesPerSecond = 0;
    QList<TAviFrame> Frames;

    bool IsEmpty() const { return Frames.isEmpty(); }
};

// Reads RIFF AVI files whose video is uncompressed DIB (8-bit with a palette, 16, 24 or 32 bits)
// or RLE8, the formats a simple animation is made of; sound and other streams are skipped.
// Anything else, and any file that is cut short, malformed or too large, gives an empty clip:
// the reader never fails otherwise, whatever the bytes.
TAviClip ReadAvi(const QByteArray &bytes);
TAviClip ReadAviFile(const QString &path);
