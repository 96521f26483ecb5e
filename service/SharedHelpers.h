#pragma once

#include <QString>

// Stateless helpers shared across the program; reentrant, callable from any thread.

// Stored-text form: hex of qCompress(UTF-8) (4-byte big-endian length + zlib stream).
// Empty text gives empty text.
QString compressToHex(const QString &text);

// Inverse of compressToHex; empty when the input is empty or does not decode.
// The text ends at the first zero byte.
QString decompressFromHex(const QString &stored);

// MD5 of the text's UTF-8 bytes, 32 lower-case hex digits.
QString md5Hex(const QString &text);

// One debug line: QTlog "message" (quoted and escaped as QDebug writes text).
void logLine(const QString &message);

// Equipment id: md5Hex(processor id + system uuid), or cpuIdString() when both are empty.
QString getMachineId();

// Runs a command line to its end and returns its output without the column header
// (the command's last word, any case), line breaks and outer white space.
QString runCommand(const QString &commandLine);

// Processor signature of CPUID leaf 1: EDX then EAX, 16 upper-case hex digits.
QString cpuIdString();
