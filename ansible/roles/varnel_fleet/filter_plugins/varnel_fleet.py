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


def varnel_fleet_not_private(looked, uid):
    """Why the work folder or a file in it is not the running user's alone: one text for each looked-at
    path (a stat result with its loop item, {path, kind}) that exists and is of another kind, a link,
    owned by another user, or writable by its group or by everyone."""
    problems = []
    for result in looked:
        item, stat = result.get('item', {}), result.get('stat', {})
        if not stat.get('exists'):
            continue
        path, kind = item.get('path', ''), item.get('kind', 'file')
        if stat.get('islnk'):
            problems.append('%s is a symbolic link, not a %s of its own' % (path, kind))
            continue
        if (kind == 'directory' and not stat.get('isdir')) or (kind == 'file' and not stat.get('isreg')):
            problems.append('%s is not a %s' % (path, 'folder' if kind == 'directory' else 'regular file'))
            continue
        if str(stat.get('uid')) != str(uid).strip():
            problems.append('%s is owned by %s (uid %s), not by the user the role runs as (uid %s)' %
                            (path, stat.get('pw_name') or 'another user', stat.get('uid'), str(uid).strip()))
        if stat.get('wgrp') or stat.get('woth'):
            problems.append('%s may be written by %s (mode %s)' %
                            (path, 'everyone' if stat.get('woth') else 'its group', stat.get('mode')))
    return problems


class FilterModule(object):
    def filters(self):
        return {
            'varnel_fleet_sorted': varnel_fleet_sorted,
            'varnel_fleet_addresses': varnel_fleet_addresses,
            'varnel_fleet_not_private': varnel_fleet_not_private,
        }
