#include "EquipmentId.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace platform {

QString systemUuidCommand()
{
    return QStringLiteral("cat /sys/class/dmi/id/product_uuid");
}

QString processorIdCommand()
{
    return QString();
}

bool cpuidLeaf1(uint32_t &eax, uint32_t &edx)
{
    eax = edx = 0;
#if defined(__i386__) || defined(__x86_64__)
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    eax = a;
    edx = d;
    return true;
#else
    return false;
#endif
}

} // namespace platform
