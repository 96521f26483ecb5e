<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es_ES" sourcelanguage="zh_CN">
<context>
    <name>MainWindow</name>
    <message>
        <source>请稍后...</source>
        <translation>Espere, por favor...</translation>
    </message>
    <message>
        <source>此软件支持以下设备型号</source>
        <translation>Este software es compatible con los siguientes modelos</translation>
    </message>
    <message>
        <source>未检测到设备！</source>
        <translation>¡No se ha detectado ningún dispositivo!</translation>
    </message>
    <message>
        <source>请确保设备已经使用USB线连接到电脑</source>
        <translation>Asegúrese de que el dispositivo está conectado al ordenador con un cable USB</translation>
    </message>
    <message>
        <source>重试</source>
        <translation>Reintentar</translation>
    </message>
    <message>
        <source>无数据</source>
        <translation>Sin datos</translation>
    </message>
    <message>
        <source>语言</source>
        <translation>Idioma</translation>
    </message>
    <message>
        <source>刷新机型</source>
        <translation>Actualizar modelos</translation>
    </message>
    <message>
        <source>关于</source>
        <translation>Acerca de</translation>
    </message>
    <message>
        <source>监测到分辨率改变，是否重启软件以适应当前分辨率？</source>
        <translation>Se ha detectado un cambio de resolución. ¿Desea reiniciar el software para adaptarlo a la resolución actual?</translation>
    </message>
    <message>
        <source>正在检测设备</source>
        <translation>Detectando el dispositivo</translation>
    </message>
    <message>
        <source>应用%1运行中</source>
        <translation>La aplicación %1 está en ejecución</translation>
    </message>
    <message>
        <source>应用启动失败</source>
        <translation>No se pudo iniciar la aplicación</translation>
    </message>
    <message>
        <source>设备不支持</source>
        <translation>Dispositivo no compatible</translation>
    </message>
    <message>
        <source>重新检测</source>
        <translation>Volver a detectar</translation>
    </message>
    <message>
        <source>应用启动中，请稍后</source>
        <translation>Iniciando la aplicación, espere por favor</translation>
    </message>
    <message>
        <source>应用下载失败</source>
        <translation>Error al descargar la aplicación</translation>
    </message>
    <message>
        <source>网络不可用，请检查你的网络设置</source>
        <translation>La red no está disponible. Compruebe la configuración de red</translation>
    </message>
    <message>
        <source>应用下载中</source>
        <translation>Descargando la aplicación</translation>
    </message>
    <message>
        <source>应用%1正在下载，请勿关闭窗口</source>
        <translation>Descargando la aplicación %1. No cierre la ventana</translation>
    </message>
    <message>
        <source>应用下载完成</source>
        <translation>Descarga de la aplicación completada</translation>
    </message>
    <message>
        <source>应用%1解压中，请勿关闭窗口</source>
        <translation>Descomprimiendo la aplicación %1

Espere, por favor</translation>
    </message>
    <message>
        <source>无应用</source>
        <translation>No hay aplicaciones</translation>
    </message>
    <message>
        <source>请检查网络或者联系服务商</source>
        <translation>Compruebe la red o póngase en contacto con el proveedor del servicio</translation>
    </message>
    <message>
        <source>发现%1设备固件</source>
        <translation>Hay un firmware nuevo para %1</translation>
    </message>
    <message>
        <source>固件更新失败</source>
        <translation>Error al actualizar el firmware</translation>
    </message>
    <message>
        <source>请检查USB是否已正确接入%1设备，同时确认是否存在软件多开的情况</source>
        <translation>Compruebe dos cosas: que el cable USB está bien conectado a %1 y que el software no está abierto más de una vez</translation>
    </message>
    <message>
        <source>%1固件更新</source>
        <translation>Actualización del firmware de %1</translation>
    </message>
    <message>
        <source>设备固件更新中，请勿关闭</source>
        <translation>Actualizando el firmware del dispositivo. No cierre la ventana</translation>
    </message>
    <message>
        <source>现在关闭可能导致设备固件损坏，确定要关闭吗？</source>
        <translation>Cerrar ahora puede dañar el firmware del dispositivo. ¿Cerrar de todos modos?</translation>
    </message>
    <message>
        <source>软件包被删除</source>
        <translation>: se ha eliminado el paquete de software</translation>
    </message>
    <message>
        <source>请检查是否被杀毒软件误杀,或联系设备服务商</source>
        <translation>Compruebe si el antivirus lo ha eliminado por error o póngase en contacto con el proveedor del dispositivo</translation>
    </message>
    <message>
        <source>应用更新失败</source>
        <translation>Error al actualizar la aplicación</translation>
    </message>
    <message>
        <source>应用更新数据错误，请重启软件再试</source>
        <translation>Los datos de actualización de la aplicación son erróneos. Reinicie el software e inténtelo de nuevo</translation>
    </message>
    <message>
        <source>发现%1新软件版本</source>
        <translation>Hay una versión nueva del software de %1</translation>
    </message>
    <message>
        <source>软件包被篡改</source>
        <translation>: el paquete de software ha sido modificado</translation>
    </message>
    <message>
        <source>经校验软件包被未知应用篡改

即将从服务器重新拉取软件包，请稍后</source>
        <translation>La verificación indica que el paquete de software ha sido modificado
En breve se volverá a descargar del servidor. Espere, por favor</translation>
    </message>
    <message>
        <source>软件包频繁被篡改，请检查电脑是否中毒或者联系服务商</source>
        <translation>Los paquetes de software se modifican con frecuencia. Compruebe si el ordenador tiene un virus o póngase en contacto con el proveedor del servicio</translation>
    </message>
    <message>
        <source>固件获取失败</source>
        <translation>No se pudo obtener el firmware</translation>
    </message>
    <message>
        <source>注意</source>
        <translation>Atención</translation>
    </message>
    <message>
        <source>已接入多台设备，为防止固件错更，建议先移除非目标设备</source>
        <translation>Hay varios dispositivos conectados. Para actualizar el firmware correctamente, desconecte primero los que no sean el dispositivo de destino</translation>
    </message>
    <message>
        <source>检测到有新版本软件</source>
        <translation>Hay una versión nueva del software</translation>
    </message>
    <message>
        <source>应用下载进度：%1%</source>
        <translation>Progreso de la descarga: %1%</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Aviso</translation>
    </message>
    <message>
        <source>应用%1运行中，请关闭</source>
        <translation>La aplicación %1 está en ejecución. Ciérrela, por favor</translation>
    </message>
    <message>
        <source>固件更新进度：</source>
        <translation>Progreso de la actualización del firmware:</translation>
    </message>
    <message>
        <source>设备固件更新完成，请稍后</source>
        <translation>Actualización del firmware completada. Espere, por favor</translation>
    </message>
</context>
<context>
    <name>QMsgBox</name>
    <message>
        <source>提示</source>
        <translation>Aviso</translation>
    </message>
    <message>
        <source>固件更新失败</source>
        <translation>Error al actualizar el firmware</translation>
    </message>
    <message>
        <source>连接失败</source>
        <translation>Error de conexión</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>Aceptar</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancelar</translation>
    </message>
</context>
<context>
    <name>UpgradeDialog</name>
    <message>
        <source>发现设备固件</source>
        <translation>Actualización disponible</translation>
    </message>
    <message>
        <source>立即更新</source>
        <translation>Actualizar</translation>
    </message>
    <message>
        <source>以后再说</source>
        <translation>Más tarde</translation>
    </message>
    <message>
        <source>固件更新有调音数据丢失风险，确保调音数据备份后再进行固件更新操作（调音数据备份：文件 -&gt; 保存整机场景）</source>
        <translation>La actualización del firmware puede borrar los datos de ajuste. Haga una copia de seguridad antes de actualizar (copia: Archivo -&gt; Guardar escena completa)</translation>
    </message>
    <message>
        <source>此版本不再提醒</source>
        <translation>Omitir esta versión</translation>
    </message>
    <message>
        <source>【测试版】</source>
        <translation>[Beta]</translation>
    </message>
    <message>
        <source>检测到新固件版本：%1</source>
        <translation>Nueva versión de firmware: %1</translation>
    </message>
    <message>
        <source>检测到新软件版本：%1</source>
        <translation>Nueva versión de software: %1</translation>
    </message>
    <message>
        <source>当前固件版本：%1</source>
        <translation>Versión de firmware actual: %1</translation>
    </message>
    <message>
        <source>当前软件版本：%1</source>
        <translation>Versión de software actual: %1</translation>
    </message>
</context>
<context>
    <name>AboutDlg</name>
    <message>
        <source>关于</source>
        <translation>Acerca de</translation>
    </message>
    <message>
        <source>标识ID：</source>
        <translation>ID de identificación:</translation>
    </message>
    <message>
        <source>软件版本：</source>
        <translation>Versión del software:</translation>
    </message>
    <message>
        <source>软件更新</source>
        <translation>Actualizar software</translation>
    </message>
    <message>
        <source>当前版本已经是最新版本</source>
        <translation>Ya tiene la versión más reciente</translation>
    </message>
    <message>
        <source>当前已是开发者模式</source>
        <translation>El modo desarrollador ya está activado</translation>
    </message>
    <message>
        <source>版权所有 © 2026 Kelvo，保留所有权利。</source>
        <translation>Copyright © 2026 Kelvo. Todos los derechos reservados.</translation>
    </message>
</context>
<context>
    <name>CheckUpgrade</name>
    <message>
        <source>检测到有新版本软件，是否更新？</source>
        <translation>Hay una versión nueva del software. ¿Desea actualizarlo?</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Aviso</translation>
    </message>
    <message>
        <source>无法运行更新程序</source>
        <translation>No se puede ejecutar el programa de actualización</translation>
    </message>
    <message>
        <source>运行更新程序失败</source>
        <translation>Error al ejecutar el programa de actualización</translation>
    </message>
    <message>
        <source>当前版本已经是最新版本</source>
        <translation>Ya tiene la versión más reciente</translation>
    </message>
</context>
<context>
    <name>DevModelDialog</name>
    <message>
        <source>开发者模式</source>
        <translation>Modo desarrollador</translation>
    </message>
    <message>
        <source>指令：</source>
        <translation>Comando:</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>Aceptar</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancelar</translation>
    </message>
    <message>
        <source>指令错误</source>
        <translation>Comando incorrecto</translation>
    </message>
</context>
<context>
    <name>DataCommunication</name>
    <message>
        <source>连接Usb</source>
        <translation>Conectando el USB</translation>
    </message>
    <message>
        <source>擦除中...</source>
        <translation>Borrando...</translation>
    </message>
</context>
<context>
    <name>DeviceInfoForm</name>
    <message>
        <source>点击进入</source>
        <translation>Entrar</translation>
    </message>
</context>
</TS>
