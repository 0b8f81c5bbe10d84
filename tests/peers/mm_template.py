'''A ModemManager daemon for tests (python3-dbusmock template, loaded by path).

It serves what the agent reads: the object listing (org.freedesktop.DBus.ObjectManager.
GetManagedObjects on /org/freedesktop/ModemManager1, whose keys are the modem and SIM objects),
the modem properties of org.freedesktop.ModemManager1.Modem and .Modem.Modem3gpp, and the SIM's
OperatorName. Property reads go through the standard properties interface and can be made to fail.

Tests arrange it through methods of org.freedesktop.DBus.Mock on the root object: AddModem,
AddSim, SetProperty, FailProperty, RemovePath and FailListing.
'''

import os
import sys

import dbus
import dbus.service

import dbusmock
from dbusmock import MOCK_IFACE

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nm_template import _Object  # noqa: E402  (property reads that can fail)

BUS_NAME = 'org.freedesktop.ModemManager1'
MAIN_OBJ = '/org/freedesktop/ModemManager1'
MAIN_IFACE = 'org.freedesktop.ModemManager1'
SYSTEM_BUS = True

OBJECT_MANAGER_IFACE = 'org.freedesktop.DBus.ObjectManager'
MODEM_IFACE = 'org.freedesktop.ModemManager1.Modem'
GPP_IFACE = 'org.freedesktop.ModemManager1.Modem.Modem3gpp'
SIM_IFACE = 'org.freedesktop.ModemManager1.Sim'


def _modem_defaults():
    return {
        'DeviceIdentifier': dbus.String(''),
        'Manufacturer': dbus.String(''),
        'Model': dbus.String(''),
        'Revision': dbus.String(''),
        'EquipmentIdentifier': dbus.String(''),
        'SupportedCapabilities': dbus.Array([], signature='u'),
        'CurrentCapabilities': dbus.UInt32(0),
        'Device': dbus.String(''),
        'Plugin': dbus.String(''),
        'PrimaryPort': dbus.String(''),
        'Ports': dbus.Array([], signature='(su)'),
        'State': dbus.Int32(0),
        'StateFailedReason': dbus.UInt32(0),
        'PowerState': dbus.UInt32(3),
        'AccessTechnologies': dbus.UInt32(0),
        'SignalQuality': dbus.Struct((dbus.UInt32(0), dbus.Boolean(False)), signature='ub'),
        'Sim': dbus.ObjectPath('/'),
    }


def _gpp_defaults():
    return {
        'OperatorCode': dbus.String(''),
        'OperatorName': dbus.String(''),
        'RegistrationState': dbus.UInt32(0),
    }


def _new_path(mock, kind):
    st = mock.mm_state
    st['next'][kind] = st['next'].get(kind, -1) + 1
    return dbus.ObjectPath(f'{MAIN_OBJ}/{kind}/{st["next"][kind]}')


def _add_object(mock, path, interface, props):
    obj = _Object(mock.bus_name, path, interface, props)
    obj.object_manager = None
    dbusmock.mockobject.objects[str(path)] = obj
    mock.mm_state['listed'].append(str(path))
    return obj


def _managed_objects(mock):
    def get_managed_objects(self):
        st = mock.mm_state
        if st['listing_fails']:
            raise dbus.exceptions.DBusException('listing refused by the test',
                                                name='org.freedesktop.ModemManager1.Error.Core.Failed')
        out = dbus.Dictionary({}, signature='oa{sa{sv}}')
        for path in st['listed']:
            obj = dbusmock.mockobject.objects.get(path)
            if obj is None:
                continue
            out[dbus.ObjectPath(path)] = dbus.Dictionary(
                {iface: dbus.Dictionary(props, signature='sv') for iface, props in obj.props.items() if props},
                signature='sa{sv}')
        return out
    return get_managed_objects


@dbus.service.method(MOCK_IFACE, in_signature='a{sv}a{sv}b', out_signature='o')
def AddModem(self, modem, gpp, with_3gpp):
    '''A modem: the given Modem properties over defaults; the 3GPP interface only with with_3gpp.'''
    path = _new_path(self, 'Modem')
    props = _modem_defaults()
    props.update(modem)
    obj = _add_object(self, path, MODEM_IFACE, props)
    if with_3gpp:
        gpp_props = _gpp_defaults()
        gpp_props.update(gpp)
        obj.AddProperties(GPP_IFACE, gpp_props)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='o')
def AddSim(self, operator_name):
    path = _new_path(self, 'SIM')
    _add_object(self, path, SIM_IFACE, {'OperatorName': dbus.String(operator_name)})
    return path


@dbus.service.method(MOCK_IFACE, in_signature='sssv', out_signature='')
def SetProperty(self, path, interface, name, value):
    dbusmock.mockobject.objects[path].props.setdefault(interface, {})[name] = value


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')
def FailProperty(self, path, interface, name):
    '''Reads of the property fail; an empty name clears every failure of the object.'''
    obj = dbusmock.mockobject.objects[path]
    if name:
        obj.failing[(interface, name)] = ('org.freedesktop.DBus.Error.Failed', 'property read refused')
    else:
        obj.failing.clear()


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemovePath(self, path):
    '''The modem (or SIM) goes away: unlisted, and its object leaves the bus.'''
    st = self.mm_state
    if path in st['listed']:
        st['listed'].remove(path)
    obj = dbusmock.mockobject.objects.pop(path, None)
    if obj is not None:
        obj.remove_from_connection()


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def FailListing(self, fails):
    self.mm_state['listing_fails'] = bool(fails)


def load(mock, parameters):
    mock.mm_state = {'next': {}, 'listed': [], 'listing_fails': False}
    mock.AddProperties(MAIN_IFACE, {})
    mock.AddMethod(OBJECT_MANAGER_IFACE, 'GetManagedObjects', '', 'a{oa{sa{sv}}}', _managed_objects(mock))
