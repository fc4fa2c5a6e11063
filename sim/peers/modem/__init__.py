"""The LTE module behind the box's AT port (R/dev/smd7), and the one truth about the modem.

The modem's facts live in one model (ModemModel): identity (IMEI, ICCID, IMSI, module serial
number), radio (signal, technology, radio on/off), SIM state, registration, the serving cell,
the data call (whether it can come up, its addresses) and the NV and EFS items. The AT
interpreter answers from it, the control socket changes it, and every change is written to
R/run/modem/state.json (the whole model as JSON, replaced atomically) so that the substitutes of
the modem's other services (QMI client, data-call manager, location client) report the same
facts; the control command "state" gives the same JSON. Its "data_call" is the box's data call
as the network sees it, rewritten at each change: {"connected": true|false, "state":
"connecting"|"up"|"down", "apn", "profile", "user", "ip_version"} (the call that is up, else the
call started last; "user" is the operator's user name the box gave, never its password).

NV and EFS items, the NV backup state and the context list are the modem's non-volatile memory:
they are kept in R/run/modem/nv.json and survive restarts of the box and of this peer. When the
box restarts (a modem reset, or the box's own reboot seen through the loader's boot counter) the
modem restarts with it: the radio comes back on and the data calls of earlier boxes are gone
(the peer sees the boot up to a second late; a call the new box has started by then stays).

The package, one module a concern (each lists its control commands):
  model     ModemModel: the facts, their state file and the memory, with the AT interpreter
  nv        the non-volatile memory (NV and EFS items, backup state, contexts) and its commands
  at        the AT interpreter and the AT port (line framing, echo, reply timing, scenarios)
  network   the QMI services, the data calls and the event socket of the stand-ins
  gnss      the GNSS engine replaying a capture as NMEA bursts on the event socket
  peer      Modem: the parts put together, the control table, the box the module restarts with

Run as `python3 -m peers.modem --root R ...` (peers.base describes the common options).
"""

from .. import base
from .at import CHUNK_GAP, LINE_WAIT, REPLY_GAP, AtInterpreter, AtPort
from .gnss import DEFAULT_NMEA, TIMED, Gnss, no_fix_burst, nmea_checksum, position_of, read_bursts
from .model import DEFAULT_FACTS, INT_FACTS, RATS, ModemModel, load_state
from .network import (CALL_DELAY, PIN_STATES, RADIO_IF, Network, _handle_pid, _NetworkEvents,
                      _process_alive, kv as _kv)
from .nv import DEFAULT_CONTEXTS, DEFAULT_EFS, DEFAULT_NV, IMS_ENABLE, UE_USAGE, NvCommands
from .peer import Modem
