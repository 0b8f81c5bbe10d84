'''A NetworkManager daemon for tests (python3-dbusmock template, loaded by path).

It serves the members the agent uses: the root object (ActivateConnection, AddAndActivateConnection,
DeactivateConnection, Devices, ActiveConnections), the profile store (ListConnections,
AddConnection), profiles (GetSettings without secrets, Update that replaces every setting and keeps
the profile's UUID, Delete), devices, Wi-Fi devices (RequestScan, AccessPoints, ActiveAccessPoint),
access points, active connections and IPv4 configurations.

Tests arrange and inspect it through methods of org.freedesktop.DBus.Mock on the root object:
AddDevice, AddAccessPoint, AddProfile, AddActiveConnection, SetActivation, FailMethod, FailProperty,
SetProperty, RemovePath, CallLog and ClearCallLog. CallLog returns every call the agent made, as
JSON, with each value tagged by its D-Bus type: {"s": "text"}, {"ay": [1, 2]}, {"aau": [[1, 24, 1]]}.
'''

import json
import uuid

import dbus
import dbus.service

import dbusmock
from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.NetworkManager'
MAIN_OBJ = '/org/freedesktop/NetworkManager'
MAIN_IFACE = 'org.freedesktop.NetworkManager'
SYSTEM_BUS = True

SETTINGS_OBJ = '/org/freedesktop/NetworkManager/Settings'
SETTINGS_IFACE = 'org.freedesktop.NetworkManager.Settings'
CONNECTION_IFACE = 'org.freedesktop.NetworkManager.Settings.Connection'
DEVICE_IFACE = 'org.freedesktop.NetworkManager.Device'
WIRELESS_IFACE = 'org.freedesktop.NetworkManager.Device.Wireless'
AP_IFACE = 'org.freedesktop.NetworkManager.AccessPoint'
ACTIVE_IFACE = 'org.freedesktop.NetworkManager.Connection.Active'
IP4_IFACE = 'org.freedesktop.NetworkManager.IP4Config'

SECRET_KEYS = ('psk', 'password', 'pin', 'wep-key0', 'wep-key1', 'wep-key2', 'wep-key3', 'leap-password')


class _Object(dbusmock.mockobject.DBusMockObject):
    '''A mock object whose property reads can follow a script or fail.'''

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.scripts = {}   # (interface, name) -> list of values; the last one stays
        self.failing = {}   # (interface, name) -> (error name, message)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, interface_name, property_name):
        key = (str(interface_name), str(property_name))
        if key in self.failing:
            name, message = self.failing[key]
            raise dbus.exceptions.DBusException(message, name=name)
        script = self.scripts.get(key)
        if script:
            self.props[key[0]][key[1]] = script.pop(0) if len(script) > 1 else script[0]
        return super().Get(interface_name, property_name)


def _state(mock):
    return mock.nm_state


def _tag(value):
    '''The D-Bus signature of a dbus-python value.'''
    if isinstance(value, dbus.Boolean):
        return 'b'
    if isinstance(value, dbus.Byte):
        return 'y'
    if isinstance(value, dbus.UInt32):
        return 'u'
    if isinstance(value, dbus.Int32):
        return 'i'
    if isinstance(value, dbus.UInt64):
        return 't'
    if isinstance(value, dbus.Int64):
        return 'x'
    if isinstance(value, dbus.UInt16):
        return 'q'
    if isinstance(value, dbus.Int16):
        return 'n'
    if isinstance(value, dbus.Double):
        return 'd'
    if isinstance(value, dbus.ObjectPath):
        return 'o'
    if isinstance(value, (dbus.String, str)):
        return 's'
    if isinstance(value, dbus.Dictionary):
        return 'a{' + (value.signature or 'sv') + '}'
    if isinstance(value, (dbus.Array, dbus.ByteArray)):
        return 'a' + (value.signature or 'v')
    if isinstance(value, dbus.Struct):
        return '(' + ''.join(_tag(v) for v in value) + ')'
    return '?'


def _plain(value, signature):
    '''The value without type tags, except that variants inside it are tagged.'''
    if signature == 'v':
        return _tagged(value)
    if signature.startswith('a{'):
        inner = signature[2:-1]
        return {str(k): _plain(v, inner[1:]) for k, v in value.items()}
    if signature.startswith('a'):
        return [_plain(v, signature[1:]) for v in value]
    if signature.startswith('('):
        return [_plain(v, _tag(v)) for v in value]
    if signature == 'b':
        return bool(value)
    if signature in ('y', 'u', 'i', 't', 'x', 'q', 'n'):
        return int(value)
    if signature == 'd':
        return float(value)
    return str(value)


def _tagged(value):
    tag = _tag(value)
    return {tag: _plain(value, tag)}


def _record(mock, path, method, args):
    _state(mock)['calls'].append({'path': str(path), 'method': method, 'args': [_tagged(a) for a in args]})


def _check(mock, method):
    failure = _state(mock)['failures'].get(method)
    if failure:
        raise dbus.exceptions.DBusException(failure[1], name=failure[0])


def _new_path(mock, kind):
    st = _state(mock)
    st['next'] += 1
    return dbus.ObjectPath(f'{MAIN_OBJ}/{kind}/{st["next"]}')


def _add_object(mock, path, interface, props):
    obj = _Object(mock.bus_name, path, interface, props)
    obj.object_manager = None
    dbusmock.mockobject.objects[path] = obj
    return obj


def _remove_object(path):
    obj = dbusmock.mockobject.objects.pop(str(path), None)
    if obj is not None:
        obj.remove_from_connection()


def _without_secrets(settings):
    out = dbus.Dictionary({}, signature='sa{sv}')
    for group, values in settings.items():
        out[group] = dbus.Dictionary({k: v for k, v in values.items() if k not in SECRET_KEYS}, signature='sv')
    return out


def _copy_settings(settings):
    return dbus.Dictionary({dbus.String(g): dbus.Dictionary(dict(v), signature='sv') for g, v in settings.items()},
                           signature='sa{sv}')


def _main(mock):
    return dbusmock.mockobject.objects[MAIN_OBJ]


# Profiles

def _store_profile(mock, settings):
    st = _state(mock)
    settings = _copy_settings(settings)
    conn = settings.setdefault('connection', dbus.Dictionary({}, signature='sv'))
    if 'uuid' not in conn:
        conn['uuid'] = dbus.String(str(uuid.uuid4()), variant_level=1)
    path = _new_path(mock, 'Settings')
    obj = _add_object(mock, path, CONNECTION_IFACE, {})
    st['profiles'][str(path)] = settings
    st['profile_order'].append(str(path))

    def get_settings(self):
        _record(mock, self.path, 'GetSettings', [])
        _check(mock, 'GetSettings')
        return _without_secrets(_state(mock)['profiles'][self.path])

    def update(self, new_settings):
        _record(mock, self.path, 'Update', [new_settings])
        _check(mock, 'Update')
        old = _state(mock)['profiles'][self.path]
        new_uuid = new_settings.get('connection', {}).get('uuid')
        if new_uuid is None:
            raise dbus.exceptions.DBusException('connection.uuid: property is missing',
                                                name='org.freedesktop.NetworkManager.Settings.InvalidProperty')
        if str(new_uuid) != str(old['connection']['uuid']):
            raise dbus.exceptions.DBusException('connection.uuid: cannot change the UUID of a connection',
                                                name='org.freedesktop.NetworkManager.Settings.InvalidProperty')
        _state(mock)['profiles'][self.path] = _copy_settings(new_settings)

    def delete(self):
        _record(mock, self.path, 'Delete', [])
        _check(mock, 'Delete')
        s = _state(mock)
        s['profiles'].pop(self.path, None)
        s['profile_order'].remove(self.path)
        _remove_object(self.path)

    obj.AddMethod(CONNECTION_IFACE, 'GetSettings', '', 'a{sa{sv}}', get_settings)
    obj.AddMethod(CONNECTION_IFACE, 'Update', 'a{sa{sv}}', '', update)
    obj.AddMethod(CONNECTION_IFACE, 'Delete', '', '', delete)
    return path


# Active connections

def _activate(mock, profile_path, device_path, specific):
    st = _state(mock)
    if str(profile_path) not in st['profiles']:
        raise dbus.exceptions.DBusException(f'Connection {profile_path} does not exist',
                                            name='org.freedesktop.NetworkManager.UnknownConnection')
    if str(device_path) not in dbusmock.mockobject.objects or str(device_path) not in st['devices']:
        raise dbus.exceptions.DBusException(f'Device {device_path} does not exist',
                                            name='org.freedesktop.NetworkManager.UnknownDevice')
    settings = st['profiles'][str(profile_path)]
    device = dbusmock.mockobject.objects[str(device_path)]
    previous = device.props[DEVICE_IFACE]['ActiveConnection']
    if previous != '/':
        _deactivate(mock, previous)
    plan = st['activation']
    path = _add_active(mock, str(settings['connection'].get('id', '')), str(settings['connection'].get('type', '')),
                       plan['active_states'][0], [device_path], dbus.Array([], signature='au'), profile_path)
    active = dbusmock.mockobject.objects[str(path)]
    if len(plan['active_states']) > 1:
        active.scripts[(ACTIVE_IFACE, 'State')] = [dbus.UInt32(s) for s in plan['active_states']]
    if plan['device_states']:
        device.scripts[(DEVICE_IFACE, 'State')] = [dbus.UInt32(s) for s in plan['device_states']]
    if str(specific) != '/' and WIRELESS_IFACE in device.props:
        device.props[WIRELESS_IFACE]['ActiveAccessPoint'] = dbus.ObjectPath(specific)
    return path


def _add_active(mock, conn_id, conn_type, state, devices, addresses, profile_path):
    st = _state(mock)
    ip4 = dbus.ObjectPath('/')
    if len(addresses) > 0:
        ip4 = _new_path(mock, 'IP4Config')
        _add_object(mock, ip4, IP4_IFACE, {
            'Addresses': dbus.Array([dbus.Array([dbus.UInt32(x) for x in t], signature='u') for t in addresses],
                                    signature='au'),
            'Gateway': dbus.String(''),
            'Nameservers': dbus.Array([], signature='u'),
        })
    path = _new_path(mock, 'ActiveConnection')
    _add_object(mock, path, ACTIVE_IFACE, {
        'Id': dbus.String(conn_id),
        'Type': dbus.String(conn_type),
        'State': dbus.UInt32(state),
        'Devices': dbus.Array([dbus.ObjectPath(d) for d in devices], signature='o'),
        'Ip4Config': ip4,
        'Dhcp4Config': dbus.ObjectPath('/'),
        'Connection': dbus.ObjectPath(profile_path or '/'),
    })
    for d in devices:
        dev = dbusmock.mockobject.objects.get(str(d))
        if dev is not None:
            dev.props[DEVICE_IFACE]['ActiveConnection'] = path
    main = _main(mock)
    main.props[MAIN_IFACE]['ActiveConnections'] = dbus.Array(
        list(main.props[MAIN_IFACE]['ActiveConnections']) + [path], signature='o')
    st['actives'].append(str(path))
    return path


def _deactivate(mock, path):
    st = _state(mock)
    if str(path) not in st['actives']:
        raise dbus.exceptions.DBusException('Not active', name='org.freedesktop.NetworkManager.ConnectionNotActive')
    st['actives'].remove(str(path))
    active = dbusmock.mockobject.objects[str(path)]
    for d in active.props[ACTIVE_IFACE]['Devices']:
        dev = dbusmock.mockobject.objects.get(str(d))
        if dev is not None and dev.props[DEVICE_IFACE]['ActiveConnection'] == path:
            dev.props[DEVICE_IFACE]['ActiveConnection'] = dbus.ObjectPath('/')
            if WIRELESS_IFACE in dev.props:
                dev.props[WIRELESS_IFACE]['ActiveAccessPoint'] = dbus.ObjectPath('/')
    main = _main(mock)
    main.props[MAIN_IFACE]['ActiveConnections'] = dbus.Array(
        [p for p in main.props[MAIN_IFACE]['ActiveConnections'] if p != path], signature='o')
    # Like the daemon, which drops the object a moment later, it stays readable as deactivated.
    active.scripts.pop((ACTIVE_IFACE, 'State'), None)
    active.props[ACTIVE_IFACE]['State'] = dbus.UInt32(4)


# Daemon methods on the root object and the profile store

@dbus.service.method(MAIN_IFACE, in_signature='ooo', out_signature='o')
def ActivateConnection(self, connection, device, specific_object):
    _record(self, MAIN_OBJ, 'ActivateConnection', [connection, device, specific_object])
    _check(self, 'ActivateConnection')
    return _activate(self, connection, device, specific_object)


@dbus.service.method(MAIN_IFACE, in_signature='a{sa{sv}}oo', out_signature='oo')
def AddAndActivateConnection(self, settings, device, specific_object):
    _record(self, MAIN_OBJ, 'AddAndActivateConnection', [settings, device, specific_object])
    _check(self, 'AddAndActivateConnection')
    if str(device) not in _state(self)['devices']:
        raise dbus.exceptions.DBusException(f'Device {device} does not exist',
                                            name='org.freedesktop.NetworkManager.UnknownDevice')
    profile = _store_profile(self, settings)
    return (profile, _activate(self, profile, device, specific_object))


@dbus.service.method(MAIN_IFACE, in_signature='o', out_signature='')
def DeactivateConnection(self, active_connection):
    _record(self, MAIN_OBJ, 'DeactivateConnection', [active_connection])
    _check(self, 'DeactivateConnection')
    _deactivate(self, active_connection)


def _list_connections(mock):
    def list_connections(self):
        _record(mock, SETTINGS_OBJ, 'ListConnections', [])
        _check(mock, 'ListConnections')
        return dbus.Array([dbus.ObjectPath(p) for p in _state(mock)['profile_order']], signature='o')
    return list_connections


def _add_connection(mock):
    def add_connection(self, settings):
        _record(mock, SETTINGS_OBJ, 'AddConnection', [settings])
        _check(mock, 'AddConnection')
        return _store_profile(mock, settings)
    return add_connection


# Test controls

@dbus.service.method(MOCK_IFACE, in_signature='suus', out_signature='o')
def AddDevice(self, interface, device_type, state, driver):
    '''A device with kernel name, daemon type (1 Ethernet, 2 Wi-Fi, 8 modem, ...), daemon state, driver.'''
    path = _new_path(self, 'Devices')
    obj = _add_object(self, path, DEVICE_IFACE, {
        'Interface': dbus.String(interface),
        'DeviceType': dbus.UInt32(device_type),
        'State': dbus.UInt32(state),
        'Driver': dbus.String(driver),
        'ActiveConnection': dbus.ObjectPath('/'),
        'Udi': dbus.String(f'/sys/devices/virtual/net/{interface}'),
    })
    st = _state(self)
    st['devices'].append(str(path))
    if device_type == 2:
        obj.AddProperties(WIRELESS_IFACE, {
            'AccessPoints': dbus.Array([], signature='o'),
            'ActiveAccessPoint': dbus.ObjectPath('/'),
        })
        st['after_scan'][str(path)] = []

        def request_scan(obj_self, options):
            _record(self, obj_self.path, 'RequestScan', [options])
            _check(self, 'RequestScan')
            waiting = _state(self)['after_scan'].get(obj_self.path, [])
            if waiting:
                obj_self.props[WIRELESS_IFACE]['AccessPoints'] = dbus.Array(
                    list(obj_self.props[WIRELESS_IFACE]['AccessPoints']) + waiting, signature='o')
                _state(self)['after_scan'][obj_self.path] = []

        obj.AddMethod(WIRELESS_IFACE, 'RequestScan', 'a{sv}', '', request_scan)
    self.props[MAIN_IFACE]['Devices'] = dbus.Array(
        [dbus.ObjectPath(p) for p in st['devices']], signature='o')
    return path


@dbus.service.method(MOCK_IFACE, in_signature='oayyib', out_signature='o')
def AddAccessPoint(self, device, ssid, strength, last_seen, after_scan):
    '''An access point of a Wi-Fi device; with after_scan it is listed only once a scan was requested.'''
    path = _new_path(self, 'AccessPoint')
    _add_object(self, path, AP_IFACE, {
        'Ssid': dbus.Array([dbus.Byte(b) for b in ssid], signature='y'),
        'Strength': dbus.Byte(strength),
        'LastSeen': dbus.Int32(last_seen),
    })
    dev = dbusmock.mockobject.objects[str(device)]
    if after_scan:
        _state(self)['after_scan'][str(device)].append(path)
    else:
        dev.props[WIRELESS_IFACE]['AccessPoints'] = dbus.Array(
            list(dev.props[WIRELESS_IFACE]['AccessPoints']) + [path], signature='o')
    return path


@dbus.service.method(MOCK_IFACE, in_signature='a{sa{sv}}', out_signature='o')
def AddProfile(self, settings):
    '''A stored profile, kept as given (a UUID is added when it has none).'''
    return _store_profile(self, settings)


@dbus.service.method(MOCK_IFACE, in_signature='ssuaoaauo', out_signature='o')
def AddActiveConnection(self, conn_id, conn_type, state, devices, addresses, profile):
    '''An active connection; addresses (address, prefix, gateway triples) give it an IPv4 configuration.'''
    return _add_active(self, conn_id, conn_type, state, devices, addresses, profile)


@dbus.service.method(MOCK_IFACE, in_signature='auau', out_signature='')
def SetActivation(self, active_states, device_states):
    '''The State values that reads of the next activations give, in order (the last one stays).'''
    _state(self)['activation'] = {'active_states': list(active_states) or [2],
                                  'device_states': list(device_states)}


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')
def FailMethod(self, method, error_name, message):
    '''Every later call of the daemon method fails with this error; an empty error name clears it.'''
    if error_name:
        _state(self)['failures'][method] = (error_name, message)
    else:
        _state(self)['failures'].pop(method, None)


@dbus.service.method(MOCK_IFACE, in_signature='ssss', out_signature='')
def FailProperty(self, path, interface, name, error_name):
    '''Reads of the property fail with this error; an empty error name clears it.'''
    obj = dbusmock.mockobject.objects[path]
    if error_name:
        obj.failing[(interface, name)] = (error_name, 'property read refused')
    else:
        obj.failing.pop((interface, name), None)


@dbus.service.method(MOCK_IFACE, in_signature='sssv', out_signature='')
def SetProperty(self, path, interface, name, value):
    dbusmock.mockobject.objects[path].props.setdefault(interface, {})[name] = value


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemovePath(self, path):
    '''Drops an object (an access point, an active connection) as the daemon does when it vanishes.'''
    st = _state(self)
    if path in st['actives']:
        _deactivate(self, dbus.ObjectPath(path))
    _remove_object(path)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='s')
def CallLog(self):
    return json.dumps(_state(self)['calls'])


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='s')
def Profiles(self):
    '''Every stored profile, secrets included, in the store's order, typed as in CallLog.'''
    st = _state(self)
    return json.dumps([{'path': p, 'settings': _plain(st['profiles'][p], 'a{sa{sv}}')}
                       for p in st['profile_order']])


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ClearCallLog(self):
    _state(self)['calls'] = []


def load(mock, parameters):
    mock.nm_state = {
        'calls': [], 'failures': {}, 'next': 0, 'profiles': {}, 'profile_order': [], 'devices': [],
        'actives': [], 'after_scan': {}, 'activation': {'active_states': [1, 2], 'device_states': []},
    }
    mock.AddProperties(MAIN_IFACE, {
        'Devices': dbus.Array([], signature='o'),
        'ActiveConnections': dbus.Array([], signature='o'),
        'Version': dbus.String(parameters.get('Version', '1.42.4')),
    })
    settings = _add_object(mock, SETTINGS_OBJ, SETTINGS_IFACE, {})
    settings.AddMethod(SETTINGS_IFACE, 'ListConnections', '', 'ao', _list_connections(mock))
    settings.AddMethod(SETTINGS_IFACE, 'AddConnection', 'a{sa{sv}}', 'o', _add_connection(mock))
