/*
 * Builds the whole set of window texts for one language number, as a plain value with no shared
 * state. One of three branches runs, and each fills the same 22 fields, so a text added to the
 * struct needs a line in all three: a field left out stays an empty string and the compiler says
 * nothing. The failure sentences are returned with their %1 and %2 markers still open; the short
 * reasons are worded to be put into them.
 */
#include "UpdaterTexts.h"

// UpdaterArguments::parse() yields 0 for text that is not a number. Neither 0 nor 3 matches a test
// below, so both end in the last branch and the set is never left empty.
UpdaterTexts UpdaterTexts::forLanguage(int language)
{
    UpdaterTexts t;
    if (language == 2) {
        t.title = QStringLiteral("Kelvo update");
        t.downloading = QStringLiteral("Downloading the new version...");
        t.waiting = QStringLiteral("Waiting for Kelvo to close...");
        t.installing = QStringLiteral("Installing the new version...");
        t.starting = QStringLiteral("Starting the new version...");
        t.done = QStringLiteral("Update complete");
        // The reason lands in mid-sentence: with downloadFailed this reads "Update failed: the
        // download failed. The program was not changed." So the reasons below start in lower case,
        // names apart, and have no full stop.
        t.failed = QStringLiteral("Update failed: %1. The program was not changed.");
        t.failedRestored = QStringLiteral("Update failed: %1. The previous version was put back.");
        t.failedNewKept
            = QStringLiteral("Update failed: %1. The previous version could not be put back: the new version is at %2.");
        t.badArguments = QStringLiteral("the update request is incomplete");
        t.downloadFailed = QStringLiteral("the download failed");
        t.untrusted = QStringLiteral("the server's certificate is not trusted");
        t.damaged = QStringLiteral("the package is damaged");
        t.wrongKind = QStringLiteral("the package holds no program");
        t.stillRunning = QStringLiteral("Kelvo is still running");
        t.notWritable = QStringLiteral("the program folder cannot be written");
        t.notStarted = QStringLiteral("the new version did not start");
        t.anotherUpdate = QStringLiteral("another update is already running");
        t.noLock = QStringLiteral("the update cannot be locked");
        t.diskFull = QStringLiteral("the disk is full");
        t.programIsLink = QStringLiteral("the program path is a symbolic link");
        t.noProgramFile = QStringLiteral("there is no program file at the program path");
    } else if (language == 4) {
        // QStringLiteral makes UTF-16 at compile time, so the accents here and the Chinese below
        // come out right only if the compiler reads this file as UTF-8.
        t.title = QStringLiteral("Actualización de Kelvo");
        t.downloading = QStringLiteral("Descargando la nueva versión...");
        t.waiting = QStringLiteral("Esperando a que Kelvo se cierre...");
        t.installing = QStringLiteral("Instalando la nueva versión...");
        t.starting = QStringLiteral("Iniciando la nueva versión...");
        t.done = QStringLiteral("Actualización completada");
        t.failed = QStringLiteral("La actualización falló: %1. El programa no se modificó.");
        t.failedRestored = QStringLiteral("La actualización falló: %1. Se restauró la versión anterior.");
        // The compiler joins the two literals; the space that ends the first one keeps the colon
        // and the next word apart.
        t.failedNewKept = QStringLiteral("La actualización falló: %1. No se pudo restaurar la versión anterior: "
                                         "en %2 está la nueva versión.");
        t.badArguments = QStringLiteral("la solicitud de actualización está incompleta");
        t.downloadFailed = QStringLiteral("la descarga falló");
        t.untrusted = QStringLiteral("el certificado del servidor no es de confianza");
        t.damaged = QStringLiteral("el paquete está dañado");
        t.wrongKind = QStringLiteral("el paquete no contiene el programa");
        t.stillRunning = QStringLiteral("Kelvo sigue en ejecución");
        t.notWritable = QStringLiteral("no se puede escribir en la carpeta del programa");
        t.notStarted = QStringLiteral("la nueva versión no se inició");
        t.anotherUpdate = QStringLiteral("ya hay otra actualización en curso");
        t.noLock = QStringLiteral("no se puede bloquear la actualización");
        t.diskFull = QStringLiteral("el disco está lleno");
        t.programIsLink = QStringLiteral("la ruta del programa es un enlace simbólico");
        t.noProgramFile = QStringLiteral("en la ruta del programa no hay un archivo de programa");
    } else {
        t.title = QStringLiteral("Kelvo 软件更新");
        t.downloading = QStringLiteral("正在下载新版本...");
        t.waiting = QStringLiteral("正在等待 Kelvo 退出...");
        t.installing = QStringLiteral("正在安装新版本...");
        t.starting = QStringLiteral("正在启动新版本...");
        t.done = QStringLiteral("更新完成");
        t.failed = QStringLiteral("更新失败：%1。程序未被更改。");
        t.failedRestored = QStringLiteral("更新失败：%1。已恢复原来的版本。");
        // The path stands in mid-sentence here and at the end in English. The numbers, not the
        // positions, tie a marker to its value, so %1 must stay the reason and %2 the path in each
        // language.
        t.failedNewKept = QStringLiteral("更新失败：%1。无法恢复原来的版本，%2 现在是新版本。");
        t.badArguments = QStringLiteral("更新请求不完整");
        t.downloadFailed = QStringLiteral("下载失败");
        t.untrusted = QStringLiteral("服务器证书不受信任");
        t.damaged = QStringLiteral("软件包已损坏");
        t.wrongKind = QStringLiteral("软件包中没有程序");
        t.stillRunning = QStringLiteral("Kelvo 仍在运行");
        t.notWritable = QStringLiteral("无法写入程序文件夹");
        t.notStarted = QStringLiteral("新版本未能启动");
        t.anotherUpdate = QStringLiteral("另一个更新正在进行");
        t.noLock = QStringLiteral("无法锁定更新");
        t.diskFull = QStringLiteral("磁盘已满");
        t.programIsLink = QStringLiteral("程序路径是一个符号链接");
        t.noProgramFile = QStringLiteral("程序路径上没有程序文件");
    }
    return t;
}
