// Prints QvNetworkInterface::allInterfaces() as lines "name ip", so that a test can list the
// interfaces of a network namespace of its own making.
#include "QvNet/QvNetworkInterface.h"

#include <cstdio>

int main()
{
    for (const QvNetworkInterfaceInfo& info : QvNetworkInterface::allInterfaces())
        std::printf("%s %s\n", info.name.c_str(), info.ip.c_str());
    return 0;
}
