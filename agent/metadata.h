// The agent's self-description, printed for the "metadata" action: the
// fencer learns from it which actions exist and that the node to switch is
// passed as "plug" (or the old "port").
#pragma once

namespace device::agent {

inline constexpr char metadata_xml[] =
    R"(<?xml version="1.0" ?>
<resource-agent name="fence_sockdev" shortdesc="Fence agent for the stand-in fencing device on /tmp/stonith.socket">
<longdesc>fence_sockdev fences through the stand-in fencing device, a server on the UNIX-domain socket /tmp/stonith.socket that switches nothing and traces every request. For each action it connects, registers and gives the device password, then sends OFF:plug or ON:plug, or STATUS: for monitor, each after the previous reply has come back. The device must run as root or as the agent's own user. It keeps no power state and no list of plugs, so status and list are not supported.</longdesc>
<vendor-url>file:///usr/share/man/man8/fence_sockdev.8.gz</vendor-url>
<parameters>
	<parameter name="action" unique="0" required="1">
		<getopt mixed="-o, --action=[action]" />
		<content type="string" default="reboot" />
		<shortdesc lang="en">Fencing action</shortdesc>
	</parameter>
	<parameter name="plug" unique="0" required="0" obsoletes="port">
		<getopt mixed="-n, --plug=[id]" />
		<content type="string" />
		<shortdesc lang="en">Node name sent to the device with OFF: and ON:</shortdesc>
	</parameter>
	<parameter name="port" unique="0" required="0" deprecated="1">
		<getopt mixed="-n, --plug=[id]" />
		<content type="string" />
		<shortdesc lang="en">Node name sent to the device with OFF: and ON:</shortdesc>
	</parameter>
	<parameter name="password" unique="0" required="0" obsoletes="passwd">
		<getopt mixed="-p, --password=[password]" />
		<content type="string" />
		<shortdesc lang="en">Device password</shortdesc>
	</parameter>
	<parameter name="passwd" unique="0" required="0" deprecated="1">
		<getopt mixed="-p, --password=[password]" />
		<content type="string" />
		<shortdesc lang="en">Device password</shortdesc>
	</parameter>
	<parameter name="password_script" unique="0" required="0" obsoletes="passwd_script">
		<getopt mixed="-S, --password-script=[script]" />
		<content type="string" />
		<shortdesc lang="en">Script run with /bin/sh -c whose first line of output is the device password; it must exit with status 0 within login_timeout</shortdesc>
	</parameter>
	<parameter name="passwd_script" unique="0" required="0" deprecated="1">
		<getopt mixed="-S, --password-script=[script]" />
		<content type="string" />
		<shortdesc lang="en">Script run with /bin/sh -c whose first line of output is the device password; it must exit with status 0 within login_timeout</shortdesc>
	</parameter>
	<parameter name="login_timeout" unique="0" required="0">
		<getopt mixed="--login-timeout=[seconds]" />
		<content type="second" default="5" />
		<shortdesc lang="en">Seconds the whole action may take: the password script, the connection and every reply</shortdesc>
	</parameter>
</parameters>
<actions>
	<action name="on" automatic="0" />
	<action name="off" />
	<action name="reboot" />
	<action name="monitor" />
	<action name="metadata" />
	<action name="validate-all" />
</actions>
</resource-agent>
)";

}  // namespace device::agent
