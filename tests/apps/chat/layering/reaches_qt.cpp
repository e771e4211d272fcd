// Must not compile in any layer below the shell: only the shell draws with Qt.
#include <QtGui/QGuiApplication>
