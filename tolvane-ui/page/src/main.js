import { createApp } from 'vue';
import App from './App.vue';
import { createMessages } from './i18n.js';
import './style.css';

createApp(App).use(createMessages()).mount('#app');

// No web view context menu anywhere in the panel.
document.addEventListener('DOMContentLoaded', () => {
  document.addEventListener('contextmenu', (event) => event.preventDefault());
});
