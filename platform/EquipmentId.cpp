#include "EquipmentId.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace platform {

QString systemUuidCommand()
{
    // Every user may read the machine id; the DMI product id is readable by root only, which
    // would leave normal users with the processor signature that a whole stepping shares.
    return QStringLiteral("cat /etc/machine-id");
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
