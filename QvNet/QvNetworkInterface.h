#pragma once

#include <string>
#include <vector>

struct QvNetworkInterfaceInfo
{
    std::string name;
    std::string ip;
};

class QvNetworkInterface
{
public:
    // One record per IPv4 address of an interface that is up, loopback and unassigned addresses
    // left out; empty when the system list cannot be read.
    static std::vector<QvNetworkInterfaceInfo> allInterfaces();
};
