#pragma once

#include <QObject>

// A descendant of parent by object name and type; a missing one ends the test run, naming it.
template<class T> T *namedChild(const QObject *parent, const char *name)
{
    T *found = parent->findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("%s has no %s", parent->metaObject()->className(), name);
    return found;
}
