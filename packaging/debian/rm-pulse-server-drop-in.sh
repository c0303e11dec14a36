#!/bin/sh
# The same in preinst, postinst and postrm: dpkg-maintscript-helper acts by
# the script and the step it is called for. 0.2.0 is the first version
# without PipeWire's pulse-server drop-in.
set -e
dpkg-maintscript-helper rm_conffile /etc/pipewire/pipewire-pulse.conf.d/50-kwamp-virtual-device.conf 0.2.0~ -- "$@"
