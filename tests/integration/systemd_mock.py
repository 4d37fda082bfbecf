'''A systemd for the service control tests, on a private system bus.

Loaded as a python-dbusmock template: it adds to the stock systemd template what the agent's
service control uses, with units that really run:

- units added with AddMockUnit run the command given with SetUnitCommand when started;
  StopUnit sends SIGTERM to the unit's process group and SIGKILL after 10 s, in the background
  as systemd does; RestartUnit stops, then starts; ResetFailedUnit and DisableUnitFiles are
  recorded (a disabled unit's file state becomes "disabled"); the Service interface carries
  MainPID;
- StartTransientUnit runs the unit's ExecStart (with its Environment) and emits JobNew and
  JobRemoved;
- FailNext(method, error name) makes the next call of a method fail with that D-Bus error;
- Cleanup() kills whatever the units still run.

Every call is in the log file given with -l. Run as a script it calls the mock:

  systemd_mock.py call METHOD '[json args]'
'''

import json
import os
import signal
import subprocess
import sys
import threading

import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject
from dbusmock.templates import systemd as _stock
from dbusmock.templates.systemd import *  # noqa: F401,F403 (StartUnit, GetUnit, AddMockUnit, ...)

BUS_NAME = _stock.BUS_NAME
MAIN_OBJ = _stock.MAIN_OBJ
MAIN_IFACE = _stock.MAIN_IFACE
SYSTEM_BUS = True
SERVICE_IFACE = 'org.freedesktop.systemd1.Service'
STOP_TIMEOUT = 10
SETPRIV = '/usr/bin/setpriv'


def load(mock, parameters):
    _stock.load(mock, parameters)
    mock.commands = {}
    mock.procs = {}
    mock.fail_next = {}
    mock.unit_file_state = {}
    mock.output_dir = parameters.get('output_dir', '/tmp')
    mock.lock = threading.Lock()


def _maybe_fail(self, method):
    with self.lock:
        error = self.fail_next.pop(method, None)
    if error:
        raise dbus.exceptions.DBusException(f'injected failure of {method}', name=error)


def _new_job(self, name):
    job_id = self.next_job_id
    self.next_job_id += 1
    return job_id, f'{_stock.PATH_PREFIX}/Job/{job_id}'


def _emit_job(self, job_id, job_path, name):
    GLib.idle_add(lambda: _stock.emit_job_new_remove(self, job_id, job_path, name))


def _unit(self, name):
    if str(name) not in self.units:
        raise dbus.exceptions.DBusException(f'Unit {name} not loaded.',
                                            name='org.freedesktop.systemd1.NoSuchUnit')
    return mockobject.objects[self.units[str(name)]]


def _set_state(self, name, active, pid):
    unit = _unit(self, name)
    unit.UpdateProperties(_stock.UNIT_IFACE, {'ActiveState': 'active' if active else 'inactive'})
    unit.UpdateProperties(SERVICE_IFACE, {'MainPID': dbus.UInt32(pid)})


def _spawn(self, name, argv, env, path=None):
    out = open(os.path.join(self.output_dir, f'{name}.out'), 'ab')
    # A unit's process dies with the mock, so that nothing outlives a test that crashed; setpriv
    # execs the command, which keeps its process id.
    argv = [SETPRIV, '--pdeathsig', 'KILL', '--', path or argv[0]] + list(argv[1:])
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.STDOUT, start_new_session=True, cwd='/')
    out.close()
    with self.lock:
        self.procs[name] = proc

    def reap():
        proc.wait()
        with self.lock:
            current = self.procs.get(name) is proc
        if current:
            GLib.idle_add(lambda: _set_state(self, name, False, 0) and False)

    threading.Thread(target=reap, daemon=True).start()
    return proc.pid


def _stop_process(self, name):
    with self.lock:
        proc = self.procs.pop(name, None)
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    except ProcessLookupError:
        pass


def _start_command(self, name):
    argv, env = self.commands.get(str(name), (None, None))
    pid = _spawn(self, str(name), argv, env) if argv else 0
    _set_state(self, name, True, pid)


@dbus.service.method(MOCK_IFACE, in_signature='s')
def AddMockUnit(self, name):
    _stock.AddMockUnit(self, name)
    _unit(self, name).AddProperties(SERVICE_IFACE, {'MainPID': dbus.UInt32(0)})


@dbus.service.method(MOCK_IFACE, in_signature='sasa{ss}')
def SetUnitCommand(self, name, argv, env):
    _unit(self, name)
    self.commands[str(name)] = ([str(a) for a in argv], {str(k): str(v) for k, v in env.items()})


@dbus.service.method(MOCK_IFACE, in_signature='ss')
def FailNext(self, method, error):
    with self.lock:
        self.fail_next[str(method)] = str(error)


@dbus.service.method(MOCK_IFACE, in_signature='')
def Cleanup(self):
    for name in list(self.procs):
        with self.lock:
            proc = self.procs.pop(name, None)
        if proc is not None and proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StartUnit(self, name, _mode):
    _maybe_fail(self, 'StartUnit')
    _start_command(self, name)
    job_id, job_path = _new_job(self, name)
    _emit_job(self, job_id, job_path, name)
    return job_path


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StopUnit(self, name, _mode):
    _maybe_fail(self, 'StopUnit')
    _unit(self, name)
    job_id, job_path = _new_job(self, name)

    def stop():
        _stop_process(self, str(name))
        GLib.idle_add(lambda: (_set_state(self, name, False, 0), _stock.emit_job_new_remove(
            self, job_id, job_path, name)) and False)

    threading.Thread(target=stop, daemon=True).start()
    return job_path


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def RestartUnit(self, name, _mode):
    _maybe_fail(self, 'RestartUnit')
    _unit(self, name)
    job_id, job_path = _new_job(self, name)

    def restart():
        _stop_process(self, str(name))

        def start():
            _start_command(self, name)
            _stock.emit_job_new_remove(self, job_id, job_path, name)
            return False

        GLib.idle_add(start)

    threading.Thread(target=restart, daemon=True).start()
    return job_path


@dbus.service.method(MAIN_IFACE, in_signature='s')
def ResetFailedUnit(self, name):
    _maybe_fail(self, 'ResetFailedUnit')
    _unit(self, name)


@dbus.service.method(MAIN_IFACE, in_signature='asb', out_signature='a(sss)')
def DisableUnitFiles(self, names, _runtime):
    _maybe_fail(self, 'DisableUnitFiles')
    changes = []
    for name in names:
        self.unit_file_state[str(name)] = 'disabled'
        changes.append(('unlink', f'/etc/systemd/system/multi-user.target.wants/{name}', ''))
    return dbus.Array(changes, signature='(sss)')


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='s')
def GetUnitFileState(self, name):
    return self.unit_file_state.get(str(name), 'enabled')


@dbus.service.method(MAIN_IFACE, in_signature='ssa(sv)a(sa(sv))', out_signature='o')
def StartTransientUnit(self, name, _mode, properties, _aux):
    _maybe_fail(self, 'StartTransientUnit')
    name = str(name)
    exec_start = None
    extra_env = {}
    for key, value in properties:
        if key == 'ExecStart' and len(value) > 0:
            exec_start = value[0]
        if key == 'Environment':
            for entry in value:
                k, _, v = str(entry).partition('=')
                extra_env[k] = v
    if name not in self.units:
        self.AddMockUnit(name)
    job_id, job_path = _new_job(self, name)
    if exec_start is not None:
        path, argv = str(exec_start[0]), [str(a) for a in exec_start[1]]
        env = {'PATH': '/usr/sbin:/usr/bin:/sbin:/bin', 'INVOCATION_ID': name}
        env.update(extra_env)
        pid = _spawn(self, name, argv, env, path)
        _set_state(self, name, True, pid)
    _emit_job(self, job_id, job_path, name)
    return job_path


def _call(method, args):
    bus = dbus.SystemBus()
    obj = bus.get_object(BUS_NAME, MAIN_OBJ)
    iface = MAIN_IFACE if method in ('StartUnit', 'StopUnit', 'GetUnit') else MOCK_IFACE
    print(getattr(obj, method)(*args, dbus_interface=iface))


if __name__ == '__main__' and len(sys.argv) >= 3 and sys.argv[1] == 'call':
    _call(sys.argv[2], json.loads(sys.argv[3]) if len(sys.argv) > 3 else [])
