#pragma once

#include <QIcon>
#include <QPixmap>

// The program's pictures: the drawn icons of data/icons, built into the program, and the logo.
QIcon ProgramIcon();
// The tray picture for an icon index: 0 listening, 1 clients connected, 2 stopped.
QIcon TrayPicture(int index);
// A button picture by name: "start", "stop", "browser", "about", "help", "quit", "tray".
QIcon ButtonPicture(const char *name);
QPixmap ReadmePicture();
// The product logo, drawn to the size asked.
QPixmap LogoPicture(const QSize &size);
