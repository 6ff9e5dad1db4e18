"""Filters of the varnel_fleet role: units' addresses as an operator reads them."""

# Lists of addresses in a site's messages stop here; the report holds them all.
MOST_SHOWN = 20


def _address_key(item):
    """Numeric order of dotted IPv4 text (10.0.0.9 before 10.0.0.10); other text after it, as text."""
    text = str(item.get('address', '') if isinstance(item, dict) else item)
    parts = text.split('.')
    if len(parts) == 4 and all(part.isdigit() for part in parts):
        return (0, tuple(int(part) for part in parts), text)
    return (1, (), text)


def varnel_fleet_sorted(items):
    """Addresses, or units' results with an address each, in numeric order of the address."""
    return sorted(items, key=_address_key)


def varnel_fleet_addresses(addresses, most=MOST_SHOWN):
    """'10.0.0.9, 10.0.0.10 and 3 more': the first `most` addresses in numeric order and a count of the
    rest; an empty text for none."""
    ordered = [str(address) for address in varnel_fleet_sorted(addresses)]
    shown = ', '.join(ordered[:most])
    rest = len(ordered) - most
    return shown + (' and %d more' % rest if rest > 0 else '')


class FilterModule(object):
    def filters(self):
        return {
            'varnel_fleet_sorted': varnel_fleet_sorted,
            'varnel_fleet_addresses': varnel_fleet_addresses,
        }
