<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="zh_CN">
<context>
    <name>MainWindow</name>
    <message>
        <source>请稍后...</source>
        <translation>Please wait...</translation>
    </message>
    <message>
        <source>此软件支持以下设备型号</source>
        <translation>This software supports the following device models</translation>
    </message>
    <message>
        <source>未检测到设备！</source>
        <translation>No device detected!</translation>
    </message>
    <message>
        <source>请确保设备已经使用USB线连接到电脑</source>
        <translation>Please ensure that the device is connected to the computer using a USB cable</translation>
    </message>
    <message>
        <source>重试</source>
        <translation>Retry</translation>
    </message>
    <message>
        <source>无数据</source>
        <translation>No data</translation>
    </message>
    <message>
        <source>我的设备</source>
        <translation>My device</translation>
    </message>
    <message>
        <source>语言</source>
        <translation>Language</translation>
    </message>
    <message>
        <source>刷新机型</source>
        <translation>Refresh models</translation>
    </message>
    <message>
        <source>关于</source>
        <translation>About</translation>
    </message>
    <message>
        <source>监测到分辨率改变，是否重启软件以适应当前分辨率？</source>
        <translation>The screen resolution has changed. Restart the software to fit the current resolution?</translation>
    </message>
    <message>
        <source>正在检测设备</source>
        <translation>Detecting device</translation>
    </message>
    <message>
        <source>应用%1运行中</source>
        <translation>App %1 is running</translation>
    </message>
    <message>
        <source>应用启动失败</source>
        <translation>App launch failed</translation>
    </message>
    <message>
        <source>设备不支持</source>
        <translation>Device not supported</translation>
    </message>
    <message>
        <source>重新检测</source>
        <translation>Retest</translation>
    </message>
    <message>
        <source>应用启动中，请稍后</source>
        <translation>The application is starting, please wait</translation>
    </message>
    <message>
        <source>应用下载失败</source>
        <translation>App download failed</translation>
    </message>
    <message>
        <source>网络不可用，请检查你的网络设置</source>
        <translation>The network is unavailable, please check your network settings</translation>
    </message>
    <message>
        <source>应用下载中</source>
        <translation>App download in progress</translation>
    </message>
    <message>
        <source>应用%1正在下载，请勿关闭窗口</source>
        <translation>App %1 is downloading, please do not close the window</translation>
    </message>
    <message>
        <source>应用下载完成</source>
        <translation>App download completed</translation>
    </message>
    <message>
        <source>应用%1解压中，请勿关闭窗口</source>
        <translation>Application %1 decompression in progress

Please wait</translation>
    </message>
    <message>
        <source>无应用</source>
        <translation>No Application</translation>
    </message>
    <message>
        <source>请检查网络或者联系服务商</source>
        <translation>Please check the network or contact the service provider</translation>
    </message>
    <message>
        <source>发现%1设备固件</source>
        <translation>Found firmware for %1</translation>
    </message>
    <message>
        <source>固件更新失败</source>
        <translation>Firmware update failed</translation>
    </message>
    <message>
        <source>请检查USB是否已正确接入%1设备，同时确认是否存在软件多开的情况</source>
        <translation>Verify two things: USB is correctly plugged into %1, and no software has multiple openings</translation>
    </message>
    <message>
        <source>%1固件更新</source>
        <translation>%1 firmware update</translation>
    </message>
    <message>
        <source>设备固件更新中，请勿关闭</source>
        <translation>Device firmware update, please do not close</translation>
    </message>
    <message>
        <source>现在关闭可能导致设备固件损坏，确定要关闭吗？</source>
        <translation>Closing now may damage the device firmware. Close anyway?</translation>
    </message>
    <message>
        <source>软件包被删除</source>
        <translation> software package has been deleted</translation>
    </message>
    <message>
        <source>请检查是否被杀毒软件误杀,或联系设备服务商</source>
        <translation>Please check if it has been mistakenly killed by antivirus software, or contact the device service provider</translation>
    </message>
    <message>
        <source>应用更新失败</source>
        <translation>Application update failed</translation>
    </message>
    <message>
        <source>应用更新数据错误，请重启软件再试</source>
        <translation>Application update data error, please restart the software and try again</translation>
    </message>
    <message>
        <source>发现%1新软件版本</source>
        <translation>Discovered new software version %1</translation>
    </message>
    <message>
        <source>软件包被篡改</source>
        <translation> has been modified</translation>
    </message>
    <message>
        <source>经校验软件包被未知应用篡改

即将从服务器重新拉取软件包，请稍后</source>
        <translation>After verification, the software package has been modified
The software package will be pulled from the server again soon, please wait</translation>
    </message>
    <message>
        <source>软件包频繁被篡改，请检查电脑是否中毒或者联系服务商</source>
        <translation>Software packages are often tampered with. Please check if your computer is infected or contact the service provider</translation>
    </message>
    <message>
        <source>固件获取失败</source>
        <translation>Firmware acquisition failed</translation>
    </message>
    <message>
        <source>注意</source>
        <translation>Attention</translation>
    </message>
    <message>
        <source>已接入多台设备，为防止固件错更，建议先移除非目标设备</source>
        <translation>Several devices connected. For correct firmware update, remove non-target devices initially</translation>
    </message>
    <message>
        <source>检测到有新版本软件</source>
        <translation>A new version of the software is available</translation>
    </message>
    <message>
        <source>应用下载进度：%1%</source>
        <translation>App download progress: %1%</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>prompt</translation>
    </message>
    <message>
        <source>应用%1运行中，请关闭</source>
        <translation>App %1 is running, please close it</translation>
    </message>
    <message>
        <source>固件更新进度：</source>
        <translation>Firmware update progress:</translation>
    </message>
    <message>
        <source>设备固件更新完成，请稍后</source>
        <translation>Device firmware update completed, please wait</translation>
    </message>
</context>
<context>
    <name>QMsgBox</name>
    <message>
        <source>提示</source>
        <translation>prompt</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>固件更新失败</source>
        <translation>Firmware update failed</translation>
    </message>
    <message>
        <source>固件更新成功</source>
        <translation>Firmware update successful</translation>
    </message>
    <message>
        <source>USB连接已断开</source>
        <translation>USB connection disconnected</translation>
    </message>
    <message>
        <source>连接失败</source>
        <translation>Connection failure</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>是</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>否</source>
        <translation>No</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>忽略</source>
        <translation>Ignore</translation>
    </message>
</context>
<context>
    <name>UpgradeDialog</name>
    <message>
        <source>发现设备固件</source>
        <translation>Update available</translation>
    </message>
    <message>
        <source>立即更新</source>
        <translation>Update now</translation>
    </message>
    <message>
        <source>以后再说</source>
        <translation>Later</translation>
    </message>
    <message>
        <source>固件更新有调音数据丢失风险，确保调音数据备份后再进行固件更新操作（调音数据备份：文件 -&gt; 保存整机场景）</source>
        <translation>Updating the firmware may lose your tuning data. Back up the tuning data before you update the firmware (backup: File -&gt; Save whole-unit scene)</translation>
    </message>
    <message>
        <source>此版本不再提醒</source>
        <translation>Skip this version</translation>
    </message>
    <message>
        <source>【测试版】</source>
        <translation>[Beta]</translation>
    </message>
    <message>
        <source>检测到新固件版本：%1</source>
        <translation>New firmware version: %1</translation>
    </message>
    <message>
        <source>检测到新软件版本：%1</source>
        <translation>New software version: %1</translation>
    </message>
    <message>
        <source>当前固件版本：%1</source>
        <translation>Current firmware version: %1</translation>
    </message>
    <message>
        <source>当前软件版本：%1</source>
        <translation>Current software version: %1</translation>
    </message>
</context>
<context>
    <name>AboutDlg</name>
    <message>
        <source>关于</source>
        <translation>About</translation>
    </message>
    <message>
        <source>标识ID：</source>
        <translation>Identification ID:</translation>
    </message>
    <message>
        <source>软件版本：</source>
        <translation>Software version:</translation>
    </message>
    <message>
        <source>软件更新</source>
        <translation>Software Update</translation>
    </message>
    <message>
        <source>当前版本已经是最新版本</source>
        <translation>The current version is the latest version</translation>
    </message>
    <message>
        <source>当前已是开发者模式</source>
        <translation>Currently in developer mode</translation>
    </message>
    <message>
        <source>版权所有 © 2026 Kelvo，保留所有权利。</source>
        <translation>Copyright © 2026 Kelvo. All rights reserved.</translation>
    </message>
</context>
<context>
    <name>CheckUpgrade</name>
    <message>
        <source>检测到有新版本软件，是否更新？</source>
        <translation>Detected a new version of software, would you like to update it?</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>prompt</translation>
    </message>
    <message>
        <source>无法运行更新程序</source>
        <translation>Unable to run update program</translation>
    </message>
    <message>
        <source>运行更新程序失败</source>
        <translation>Failed to run update program</translation>
    </message>
    <message>
        <source>当前版本已经是最新版本</source>
        <translation>The current version is the latest version</translation>
    </message>
</context>
<context>
    <name>DevModelDialog</name>
    <message>
        <source>开发者模式</source>
        <translation>Developer Mode</translation>
    </message>
    <message>
        <source>指令：</source>
        <translation>Command:</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>指令错误</source>
        <translation>Command error</translation>
    </message>
</context>
<context>
    <name>DataCommunication</name>
    <message>
        <source>连接Usb</source>
        <translation>Connecting USB</translation>
    </message>
    <message>
        <source>擦除中...</source>
        <translation>Erasing in progress...</translation>
    </message>
</context>
<context>
    <name>DeviceInfoForm</name>
    <message>
        <source>点击进入</source>
        <translation>Enter</translation>
    </message>
</context>
</TS>
