import { effectScope } from 'vue';

// One instance per page, created by the first caller. Watchers made while creating it live in a scope
// of their own, so they outlast the element that happened to ask first.
export function createShared(create) {
  let instance;
  let created = false;
  return () => {
    if (!created) {
      instance = effectScope(true).run(create);
      created = true;
    }
    return instance;
  };
}
