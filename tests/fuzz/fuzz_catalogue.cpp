// Catalogue replies up to the rows of g_machineList: the reply body, its encoded "data"
// member, the model list with its cached copy, and one row per model.
#include "CheckUpgrade.h"
#include "MachineInfo.h"
#include "ModelCatalogue.h"
#include "SharedHelpers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cstdint>
#include <cstdlib>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

void catalogueRows(const QJsonDocument &decoded)
{
    const QJsonObject appData = decoded.isObject() ? decoded.object() : QJsonObject();
    const QJsonArray appList = appData.value(QStringLiteral("appList")).toArray();
    if (!appList.isEmpty() && appList.first().isObject())
        (void)appList.first().toObject().value(QStringLiteral("version")).toString();

    const QJsonValue macList = appData.value(QStringLiteral("macList"));
    if (!macList.isArray())
        return;
    const QJsonArray list = macList.toArray();
    // The tiles keep the list as compact JSON text, compressed: it must come back whole.
    const QString text = QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
    if (decompressFromHex(compressToHex(text)) != text)
        std::abort();
    (void)md5Hex(text);

    g_machineList.clear();
    for (const QJsonValue &value : list) {
        if (value.isObject())
            g_machineList.append(MachineInfo::fromEntry(value.toObject()));
    }
    for (int i = 0; i < g_machineList.size(); ++i) {
        g_selectedModelIndex = i;
        (void)selectedModelSettingsKey();
        (void)findMachineName(removeSlashes(g_machineList.at(i).macName));
        (void)removeIllegalFileChars(g_machineList.at(i).macName);
    }
    g_selectedModelIndex = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        qInstallMessageHandler(quiet);
        return true;
    }();
    Q_UNUSED(ready)
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    // The bytes as a "data" member of their own, and as the whole reply body.
    catalogueRows(CheckUpgrade::decodeData(bytes));
    QJsonParseError error;
    const QJsonDocument reply = QJsonDocument::fromJson(bytes, &error);
    if (error.error == QJsonParseError::NoError && reply.isObject()) {
        const QJsonObject object = reply.object();
        if (object.contains(QStringLiteral("data")))
            catalogueRows(CheckUpgrade::decodeData(object.value(QStringLiteral("data")).toString().toUtf8()));
    }
    return 0;
}
