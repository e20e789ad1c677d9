#include "Confinement.h"

#include <gtest/gtest.h>

namespace {

TEST(ConfinementTest, InsideHomeDecidesOnWholeSegments)
{
    struct
    {
        const char *path;
        const char *home;
        bool inside;
    } const cases[] = {
        // The home itself, with or without its closing backslash, and what lies below it.
        {"C:\\home\\alice\\", "C:\\home\\alice\\", true},
        {"C:\\home\\alice", "C:\\home\\alice\\", true},
        {"C:\\home\\alice\\f.txt", "C:\\home\\alice\\", true},
        {"C:\\home\\alice\\sub\\f.txt", "C:\\home\\alice", true},
        {"C:\\home\\alice\\*.*", "C:\\home\\alice\\", true},
        // A sibling whose name extends the home's, the parent, the root, another tree.
        {"C:\\home\\alice2", "C:\\home\\alice\\", false},
        {"C:\\home\\alice2\\f.txt", "C:\\home\\alice", false},
        {"C:\\home\\alic", "C:\\home\\alice\\", false},
        {"C:\\home\\", "C:\\home\\alice\\", false},
        {"C:\\home", "C:\\home\\alice\\", false},
        {"C:\\", "C:\\home\\alice\\", false},
        {"C:\\other\\alice\\", "C:\\home\\alice\\", false},
        // Unresolved segments are never taken for inside, whatever they would resolve to.
        {"C:\\home\\alice\\..\\bob", "C:\\home\\alice\\", false},
        {"C:\\home\\alice\\.\\f.txt", "C:\\home\\alice\\", false},
        // The drive letter in either case; the rest exactly, as the file system compares names.
        {"c:\\home\\alice\\f.txt", "C:\\home\\alice\\", true},
        {"C:\\home\\alice\\f.txt", "c:\\home\\alice\\", true},
        {"C:\\HOME\\alice\\f.txt", "C:\\home\\alice\\", false},
        {"C:\\home\\Alice\\", "C:\\home\\alice\\", false},
        {"D:\\home\\alice\\", "C:\\home\\alice\\", false},
        {"d:\\home\\alice\\", "C:\\home\\alice\\", false},
        // Wildcards never stand for the home's last segment or anything above it.
        {"C:\\home\\alice*", "C:\\home\\alice\\", false},
        {"C:\\home\\al*\\f.txt", "C:\\home\\alice\\", false},
        {"C:\\home\\alic?\\", "C:\\home\\alice\\", false},
        {"C:\\*", "C:\\home\\alice\\", false},
        {"*", "C:\\home\\alice\\", false},
        // A drive root holds its whole drive and nothing of another.
        {"C:\\", "C:\\", true},
        {"C:\\VIRTUAL\\TEST", "C:\\", true},
        {"c:\\any\\where", "C:\\", true},
        {"D:\\", "C:\\", false},
        // Other forms are never inside a drive-form home.
        {"\\\\server\\share\\home\\alice\\", "C:\\home\\alice\\", false},
        {"C:home\\alice\\f.txt", "C:\\home\\alice\\", false},
        {"\\home\\alice\\", "C:\\home\\alice\\", false},
        {"", "C:\\home\\alice\\", false},
        {"C:\\home\\alice\\", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsInsideHome(c.path, c.home), c.inside)
            << "path: " << c.path << "  home: " << c.home;
}

} // namespace
