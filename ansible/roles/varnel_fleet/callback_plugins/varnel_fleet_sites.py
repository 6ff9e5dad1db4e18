# -*- coding: utf-8 -*-
"""Ends a varnel_fleet rollout with one line per site that says whether its units were reached.

When a site fails and max_fail_percentage is exceeded, Ansible ends the play at once: the other sites of
the batch stop wherever they were, and the play recap shows them with failed=0 changed=0, as if there had
been nothing to do; sites of later batches do not appear at all. No task of the role runs after that, so
this callback, which sees every result, says what became of each site once the playbook ends.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = '''
    name: varnel_fleet_sites
    type: aggregate
    short_description: one line per site of a varnel_fleet rollout, whether its units were reached
    description:
      - After the play recap, names each host of a play that runs the varnel_fleet role with its outcome
        (ok, failed, stopped when another site failed, not started) and whether varnel reached its units.
      - Loaded with the role; it needs no setting.
'''

import re

from ansible import constants as C
from ansible.plugins.callback import CallbackBase

ROLE = 'varnel_fleet'
# The role's tasks that reach units, by the name they register: discovery and the upload (in check mode
# its dry run, which reads them). Each prints a line per unit it reached on standard output.
REACHING = ('varnel_fleet_discovered', 'varnel_fleet_upload')
# The tasks whose message is the role's word on the site; the role's last task, its verdict, asserts.
SAYING = ('debug', 'assert', 'fail')
VERDICT = 'assert'


def _role_name(role):
    return role.get_name(include_role_fqcn=False) if role is not None else ''


def _one_line(text):
    return re.sub(r'\s+', ' ', str(text)).strip()


class Site(object):
    def __init__(self):
        self.seen = False
        self.reached = False
        self.failed = False
        self.finished = False  # the role gave its verdict on the site
        self.stopped_after = None  # the last task it ran before the play was ended for it
        self.last_task = None
        self.said = ''


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'aggregate'
    CALLBACK_NAME = 'varnel_fleet_sites'
    CALLBACK_NEEDS_ENABLED = False

    def __init__(self):
        super(CallbackModule, self).__init__()
        self._sites = {}  # host name -> Site, in the order the plays list them
        self._batch = set()  # the hosts that ran a task of the role since the batch started

    def _site(self, name):
        return self._sites.setdefault(name, Site())

    def v2_playbook_on_play_start(self, play):
        self._batch = set()
        if not any(_role_name(role).split('.')[-1] == ROLE for role in play.get_roles()):
            return
        # Every host the play takes, batches that will never start included.
        try:
            inventory = play.get_variable_manager()._inventory
            for host in inventory.get_hosts(play.hosts, ignore_restrictions=True):
                self._site(host.get_name())
        except Exception:  # only the sites that ran a task are named then
            pass

    def _record(self, result, failed=False):
        task = result._task
        if _role_name(task._role).split('.')[-1] != ROLE:
            return
        site = self._site(result._host.get_name())
        self._batch.add(result._host.get_name())
        site.seen = True
        site.last_task = task.name
        outcome = result._result
        if task.register in REACHING and str(outcome.get('stdout', '')).strip():
            site.reached = True
        site.finished = site.finished or task.action.split('.')[-1] == VERDICT
        if failed:
            site.failed = True
            site.said = _one_line(outcome.get('msg', '') or outcome.get('stderr', ''))
        elif task.action.split('.')[-1] in SAYING and outcome.get('msg'):
            site.said = _one_line(outcome['msg'])

    def v2_runner_on_ok(self, result):
        self._record(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, failed=not ignore_errors)

    def v2_runner_on_unreachable(self, result):
        self._record(result, failed=True)

    def v2_runner_on_skipped(self, result):
        task = result._task
        if _role_name(task._role).split('.')[-1] == ROLE:
            self._batch.add(result._host.get_name())
            site = self._site(result._host.get_name())
            site.seen = True
            site.last_task = task.name

    def v2_playbook_on_no_hosts_remaining(self):
        # The play ends here for the whole batch: a site that neither failed nor finished was cut short.
        for name in self._batch:
            site = self._sites[name]
            if not site.failed and not site.finished and site.stopped_after is None:
                site.stopped_after = site.last_task or 'its first task'

    def v2_playbook_on_stats(self, stats):
        if not self._sites:
            return
        self._display.banner('VARNEL SITES')
        for name, site in self._sites.items():
            reach = 'units reached' if site.reached else 'units not reached'
            if not site.seen:
                line, color = 'not started, %s: the rollout stopped before its batch' % reach, C.COLOR_WARN
            elif site.failed:
                line, color = 'failed, %s: %s' % (reach, site.said), C.COLOR_ERROR
            elif site.stopped_after is not None:
                line = 'stopped, %s: the rollout stopped when another site failed, after "%s"' % (
                    reach, site.stopped_after)
                color = C.COLOR_WARN
            else:
                line, color = 'ok, %s%s' % (reach, ': ' + site.said if site.said else ''), C.COLOR_OK
            self._display.display('%s: %s' % (name, line), color=color)
