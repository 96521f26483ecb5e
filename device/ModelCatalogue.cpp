/*
 * Keeps the model list, the selected row and the identified device's data, and answers lookups on
 * them by index, by name or from the serial block.
 */
#include "ModelCatalogue.h"

#include <cstring>

QList<MachineInfo> g_machineList;
std::atomic<int> g_selectedModelIndex{0};
QString g_deviceVersion;
std::atomic<bool> g_modelMatched{false};
uchar g_deviceSerial[48] = {};

QString removeSlashes(const QString &text)
{
    QString out = text;
    out.remove(QLatin1Char('/'));
    return out;
}

QString removeIllegalFileChars(const QString &text)
{
    static const QString illegal = QStringLiteral("\\/:*?\"<>|");
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (!illegal.contains(c))
            out.append(c);
    }
    return out;
}

MachineInfo *selectedModel()
{
    // Loaded once, because the worker may change the index between the range check and the access.
    const int index = g_selectedModelIndex.load();
    if (index < 0 || index >= g_machineList.size())
        return nullptr;
    // Points into the list itself, so edits reach the row; do not keep it across changes to the
    // list.
    return &g_machineList[index];
}

QString selectedModelSettingsKey()
{
    const MachineInfo *model = selectedModel();
    return model ? removeIllegalFileChars(model->macName) : QString();
}

QString findMachineName(const QString &exeName)
{
    for (const MachineInfo &row : g_machineList) {
        // A row named "A/B" is found by "AB", and its name is returned with the slash.
        if (removeSlashes(row.macName) == exeName)
            return row.macName;
    }
    return exeName;
}

QString GetDeviceSerial()
{
    const char *text = reinterpret_cast<const char *>(g_deviceSerial + 8);
    const size_t max = sizeof g_deviceSerial - 8;
    // The search is bounded to the 40 bytes after the 8-byte prefix, so a serial that fills them
    // without a zero byte is still read correctly.
    const void *zero = std::memchr(text, 0, max);
    const int len = zero ? int(static_cast<const char *>(zero) - text) : int(max);
    return QString::fromUtf8(text, len).trimmed();
}
