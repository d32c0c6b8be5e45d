// The IPv4 TCP connection table from /proc/net/tcp, with the owners found through socket inodes.
// IPv4 connections of dual-stack sockets (IPv4-mapped rows of /proc/net/tcp6) belong to it too.

#include "windows.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

static_assert(sizeof(MIB_TCPROW2) == 28, "MIB_TCPROW2 has the Windows layout");
static_assert(sizeof(MIB_TCPTABLE2) == 32, "MIB_TCPTABLE2 has the Windows layout");

namespace {

// The table may grow between a caller's size query and its second call: the size asked for
// leaves room for this many more rows.
const size_t s_spareRows = 32;

struct Connection {
    MIB_TCPROW2 row;
    unsigned long inode;
};

// Kernel TCP states (include/net/tcp_states.h) in the Windows numbering.
DWORD windowsState(unsigned p_uKernelState)
{
    switch (p_uKernelState) {
    case 0x01: return MIB_TCP_STATE_ESTAB;
    case 0x02: return MIB_TCP_STATE_SYN_SENT;
    case 0x03: return MIB_TCP_STATE_SYN_RCVD;
    case 0x04: return MIB_TCP_STATE_FIN_WAIT1;
    case 0x05: return MIB_TCP_STATE_FIN_WAIT2;
    case 0x06: return MIB_TCP_STATE_TIME_WAIT;
    case 0x07: return MIB_TCP_STATE_CLOSED;
    case 0x08: return MIB_TCP_STATE_CLOSE_WAIT;
    case 0x09: return MIB_TCP_STATE_LAST_ACK;
    case 0x0A: return MIB_TCP_STATE_LISTEN;
    case 0x0B: return MIB_TCP_STATE_CLOSING;
    case 0x0C: return MIB_TCP_STATE_SYN_RCVD;
    default: return MIB_TCP_STATE_CLOSED;
    }
}

// An address field of /proc/net/tcp: the raw 32-bit word (network byte order in memory) in hex.
// In /proc/net/tcp6 the address is four such words; IPv4-mapped addresses are ::ffff:a.b.c.d.
bool parseAddress(const char *p_pText, bool p_bIPv6, DWORD *p_pAddress)
{
    if (!p_bIPv6) {
        unsigned word = 0;
        if (std::sscanf(p_pText, "%8x", &word) != 1)
            return false;
        *p_pAddress = DWORD(word);
        return true;
    }
    unsigned words[4] = {};
    if (std::sscanf(p_pText, "%8x%8x%8x%8x", &words[0], &words[1], &words[2], &words[3]) != 4)
        return false;
    const uint8_t mappedPrefix[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    uint8_t bytes[12];
    std::memcpy(bytes, words, sizeof bytes);
    if (std::memcmp(bytes, mappedPrefix, sizeof mappedPrefix) != 0)
        return false;
    *p_pAddress = DWORD(words[3]);
    return true;
}

// One line: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
bool parseLine(const char *p_pLine, bool p_bIPv6, Connection *p_pConnection)
{
    char local[40] = {}, remote[40] = {};
    unsigned localPort = 0, remotePort = 0, state = 0, uid = 0, timeout = 0;
    unsigned long inode = 0;
    if (std::sscanf(p_pLine, " %*u: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %*x:%*x %*x:%*x %*x %u %u %lu", local,
                    &localPort, remote, &remotePort, &state, &uid, &timeout, &inode)
        != 8)
        return false;
    MIB_TCPROW2 &row = p_pConnection->row;
    std::memset(&row, 0, sizeof row);
    if (!parseAddress(local, p_bIPv6, &row.dwLocalAddr) || !parseAddress(remote, p_bIPv6, &row.dwRemoteAddr))
        return false;
    row.dwState = windowsState(state);
    row.dwLocalPort = htons(uint16_t(localPort));
    row.dwRemotePort = htons(uint16_t(remotePort));
    row.dwOffloadState = TcpConnectionOffloadStateInHost;
    p_pConnection->inode = inode;
    return true;
}

bool readTable(const char *p_pPath, bool p_bIPv6, std::vector<Connection> *p_pConnections)
{
    FILE *file = std::fopen(p_pPath, "r");
    if (!file)
        return false;
    char line[512];
    bool bHeader = true;
    while (std::fgets(line, sizeof line, file)) {
        Connection connection {};
        if (!bHeader && parseLine(line, p_bIPv6, &connection))
            p_pConnections->push_back(connection);
        bHeader = false;
    }
    std::fclose(file);
    return true;
}

// The lowest process id holding each socket inode, from the links "socket:[inode]" in /proc/<pid>/fd.
std::map<unsigned long, DWORD> socketOwners()
{
    std::map<unsigned long, DWORD> owners;
    DIR *proc = opendir("/proc");
    if (!proc)
        return owners;
    while (dirent *process = readdir(proc)) {
        char *end = nullptr;
        const unsigned long pid = std::strtoul(process->d_name, &end, 10);
        if (*end || pid == 0)
            continue;
        const std::string fdPath = std::string("/proc/") + process->d_name + "/fd";
        DIR *fds = opendir(fdPath.c_str());
        if (!fds)
            continue;
        while (dirent *fd = readdir(fds)) {
            char target[64];
            const std::string linkPath = fdPath + '/' + fd->d_name;
            const ssize_t length = readlink(linkPath.c_str(), target, sizeof target - 1);
            if (length <= 0)
                continue;
            target[length] = 0;
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) != 1)
                continue;
            const auto found = owners.find(inode);
            if (found == owners.end() || found->second > pid)
                owners[inode] = DWORD(pid);
        }
        closedir(fds);
    }
    closedir(proc);
    return owners;
}

// Rows in the order of local address, local port, remote address and remote port (host order).
bool rowBefore(const Connection &p_first, const Connection &p_second)
{
    const MIB_TCPROW2 &a = p_first.row;
    const MIB_TCPROW2 &b = p_second.row;
    return std::make_tuple(ntohl(a.dwLocalAddr), ntohs(uint16_t(a.dwLocalPort)), ntohl(a.dwRemoteAddr),
                           ntohs(uint16_t(a.dwRemotePort)))
            < std::make_tuple(ntohl(b.dwLocalAddr), ntohs(uint16_t(b.dwLocalPort)), ntohl(b.dwRemoteAddr),
                              ntohs(uint16_t(b.dwRemotePort)));
}

} // namespace

ULONG GetTcpTable2(PMIB_TCPTABLE2 p_pTcpTable, PULONG p_pSizePointer, BOOL p_bOrder)
{
    if (!p_pSizePointer)
        return ERROR_INVALID_PARAMETER;
    std::vector<Connection> connections;
    if (!readTable("/proc/net/tcp", false, &connections))
        return ERROR_NOT_SUPPORTED;
    readTable("/proc/net/tcp6", true, &connections);
    const size_t header = offsetof(MIB_TCPTABLE2, table);
    const size_t needed = header + connections.size() * sizeof(MIB_TCPROW2);
    if (!p_pTcpTable || *p_pSizePointer < needed) {
        *p_pSizePointer = ULONG(needed + s_spareRows * sizeof(MIB_TCPROW2));
        return ERROR_INSUFFICIENT_BUFFER;
    }
    const std::map<unsigned long, DWORD> owners = socketOwners();
    for (Connection &connection : connections) {
        const auto owner = connection.inode ? owners.find(connection.inode) : owners.end();
        connection.row.dwOwningPid = owner == owners.end() ? 0 : owner->second;
    }
    if (p_bOrder)
        std::stable_sort(connections.begin(), connections.end(), rowBefore);
    p_pTcpTable->dwNumEntries = DWORD(connections.size());
    for (size_t i = 0; i < connections.size(); ++i)
        std::memcpy(reinterpret_cast<char *>(p_pTcpTable) + header + i * sizeof(MIB_TCPROW2), &connections[i].row,
                    sizeof(MIB_TCPROW2));
    return NO_ERROR;
}
